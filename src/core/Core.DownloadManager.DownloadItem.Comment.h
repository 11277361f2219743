#pragma once
// An immutable copy of one comment on a download: its stars, its text and its date.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Core {

using TCommentDate = std::chrono::system_clock::time_point;

class IComment {
public:
  virtual ~IComment() = default;
  virtual int32_t Stars() const = 0;
  virtual const std::string& Comment() const = 0;  // UTF-8
  virtual TCommentDate Date() const = 0;
};

using ICommentPtr = std::shared_ptr<IComment>;

class TComment : public IComment {
public:
  TComment(int32_t AStars, std::string AComment, TCommentDate ADate)
      : FStars(AStars), FComment(std::move(AComment)), FDate(ADate) {}

  int32_t Stars() const override { return FStars; }
  const std::string& Comment() const override { return FComment; }
  TCommentDate Date() const override { return FDate; }

private:
  int32_t FStars;
  std::string FComment;
  TCommentDate FDate;
};

}  // namespace Core
