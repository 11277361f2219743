#pragma once
// The one exception family root of the engine and the consistency-check helper.

#include <exception>
#include <string>

namespace Basic {

// The general exception class: every error of the system derives from it.
class Exception : public std::exception {
public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }

private:
  std::string FMessage;
};

// Raised by a failed consistency check; the message is "%s (%s, line %d)".
class EAssertionFailed : public Exception {
public:
  using Exception::Exception;
};

// Raised by an operation that a class does not support.
class EAbstractError : public Exception {
public:
  using Exception::Exception;
};

// Formats and throws the assertion failure for ACondText at AFile:ALine. AFile is the source path
// relative to the tree; its extension is dropped so that a unit's header and body report the same unit.
[[noreturn]] void AssertionFailure(const char* AMessage, const char* AFile, int ALine);

// printf-style formatting into a std::string.
std::string Format(const char* AFormat, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Basic

// Consistency checks stay enabled in every build: some are reachable by malformed input.
#define ZT_ASSERT(ACond) \
  do { if (!(ACond)) ::Basic::AssertionFailure("Assertion failure", __FILE__, __LINE__); } while (0)
#define ZT_ASSERT_MSG(ACond, AMessage) \
  do { if (!(ACond)) ::Basic::AssertionFailure((AMessage), __FILE__, __LINE__); } while (0)
