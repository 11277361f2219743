#pragma once
// One comment in the details' comment list: a row with a speech-bubble card that holds the comment's stars
// (read-only, 10 pixels high), its date and time and its text, wrapped at the card's width. A row is as high
// as its text needs; the list asks HeightFor before it places the row. Rows ignore the mouse.

#include <QWidget>

#include "Core.DownloadManager.DownloadItem.Comment.h"

class QHBoxLayout;
class QLabel;

namespace Frames {

class TfrRate;

class TfrComment : public QWidget {
public:
  static constexpr int StarsHeight = 10;
  // The most of a comment's text a row lays out.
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
  // The height of a row AWidth wide that shows AComment: the card's margins, the line of stars and date, and
  // the text wrapped at the card's inner width (one line at least). Any row measures any comment alike.
  int HeightFor(const Core::IComment& AComment, int AWidth);

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  Core::ICommentPtr FComment;
  TfrRate* FRate;
  QLabel* FDate;
  QLabel* FText;
  QHBoxLayout* FTop;

  // The part of AComment's text a row lays out.
  static QString ShownText(const Core::IComment& AComment);
};

}  // namespace Frames
