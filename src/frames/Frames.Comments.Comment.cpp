/*
 * Builds a comment row, a stars-and-date line over a wrapped label inside a card with a callout on
 * its left. SetComment can be called again to reuse the row for another comment. HeightFor
 * measures any comment with this row's polished fonts and margins without touching its labels, so
 * one row can measure a whole list. The label's Ignored size policy leaves its height to whoever
 * sets the row's geometry.
 */
#include "Frames.Comments.Comment.h"

#include <algorithm>
#include <chrono>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Frames.Rate.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

namespace {

// The callout takes the card's left 8 pixels, which is why the layout's left margin adds it to 16.
constexpr int CalloutWidth = 8;
constexpr int CalloutTop = 14;

}  // namespace

TfrComment::TfrComment(Core::ICommentPtr AComment, QWidget* AParent)
    : QWidget(AParent), FRate(new TfrRate(this)), FDate(new QLabel(this)), FText(new QLabel(this)), FTop(new QHBoxLayout) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(CalloutWidth + 16, 12, 16, 16);
  layout->setSpacing(8);
  QHBoxLayout* top = FTop;
  top->setSpacing(12);
  FRate->SetStarsCount(5);
  FRate->SetStarsHeight(StarsHeight);
  FRate->SetReadOnly(true);
  top->addWidget(FRate, 0, Qt::AlignVCenter);
  SetStyleClass(FDate, "secondary");
  top->addWidget(FDate, 0, Qt::AlignVCenter);
  top->addStretch(1);
  layout->addLayout(top);
  FText->setWordWrap(true);
  FText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  FText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  layout->addWidget(FText, 1);
  SetComment(std::move(AComment));
}

void TfrComment::SetComment(Core::ICommentPtr AComment) {
  FComment = std::move(AComment);
  // Out-of-range stars are clamped: 7 shows as 5 and -1 as 0.
  FRate->SetStarsValue(static_cast<float>(std::clamp(FComment->Stars(), 0, 5)));
  FDate->setText(FormatDate(FComment->Date()));
  // A peer's text is shown as it is, never as markup.
  SetOutsideText(*FText, ShownText(*FComment));
}

QString TfrComment::ShownText(const Core::IComment& AComment) {
  return QString::fromStdString(AComment.Comment()).left(MaxShownLength);
}

int TfrComment::HeightFor(const Core::IComment& AComment, int AWidth) {
  ensurePolished();  // the style sheet's fonts and sizes
  const QMargins margins = layout()->contentsMargins();
  // The width is at least 1, so a row narrower than its margins still gets a positive width to
  // wrap at.
  const int textWidth = std::max(AWidth - margins.left() - margins.right(), 1);
  // A label that wraps plain text breaks its lines as these metrics do.
  const QFontMetrics metrics = FText->fontMetrics();
  const QRect text = metrics.boundingRect(QRect(0, 0, textWidth, QWIDGETSIZE_MAX),
                                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                          VisibleText(ShownText(AComment)));
  // The text's height is taken as at least one line, so an empty comment is as high as a one-line
  // one.
  return margins.top() + FTop->sizeHint().height() + layout()->spacing() + std::max(text.height(), metrics.height()) +
         margins.bottom();
}

QString TfrComment::DateText() const { return FDate->text(); }

QString TfrComment::Text() const { return FText->text(); }

QString TfrComment::FormatDate(Core::TCommentDate ADate) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ADate.time_since_epoch()).count();
  const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds);
  const QLocale locale;
  // The long time format without the time zone, which Qt's long format appends.
  const QString timeFormat = locale.timeFormat(QLocale::LongFormat).remove('t').trimmed();
  return locale.toString(time.date(), QLocale::ShortFormat) + " " + locale.toString(time.time(), timeFormat);
}

void TfrComment::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The card starts after the callout and stops 6 pixels above the bottom, which leaves a gap
  // between rows.
  const QRectF card = QRectF(rect()).adjusted(CalloutWidth, 0, 0, -6);
  QPainterPath path;
  path.addRoundedRect(card, 8, 8);
  QPainterPath tip;
  // The tip sits at x 0, 22 pixels down, and its base lies 1 pixel inside the card's edge from 14
  // to 30, so the united path has no seam.
  tip.moveTo(card.left() + 1, CalloutTop);
  tip.lineTo(0, CalloutTop + CalloutWidth);
  tip.lineTo(card.left() + 1, CalloutTop + 2 * CalloutWidth);
  tip.closeSubpath();
  painter.setPen(Qt::NoPen);
  painter.setBrush(Colors::Surface);
  painter.drawPath(path.united(tip));
}

}  // namespace Frames
