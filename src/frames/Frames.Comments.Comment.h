#pragma once
// One comment in the details' comment list: a 130-pixel row with a speech-bubble card that holds the
// comment's stars (read-only, 10 pixels high), its date and time and its text. Rows ignore the mouse.

#include <QWidget>

#include "Core.DownloadManager.DownloadItem.Comment.h"

class QLabel;

namespace Frames {

class TfrRate;

class TfrComment : public QWidget {
public:
  static constexpr int RowHeight = 130;
  static constexpr int StarsHeight = 10;
  // The most of a comment's text a row lays out; a row shows a few lines at most.
  static constexpr int MaxShownLength = 2000;

  TfrComment(Core::ICommentPtr AComment, QWidget* AParent = nullptr);

  const Core::ICommentPtr& Comment() const { return FComment; }
  // Shows another comment in the same row.
  void SetComment(Core::ICommentPtr AComment);
  const TfrRate& Rate() const { return *FRate; }
  QString DateText() const;
  QString Text() const;
  // A point in time as the comment list shows it: the locale's short date and long time.
  static QString FormatDate(Core::TCommentDate ADate);

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  Core::ICommentPtr FComment;
  TfrRate* FRate;
  QLabel* FDate;
  QLabel* FText;
};

}  // namespace Frames
