/*
 * Draws a rounded card with a soft shadow and an optional pointer on a see-through widget. The
 * content layout's margins leave room for the shadow and the pointer. PopupAt and PopupCentred
 * first measure the content, then place the card, raise it and show it. TfrAbout and TfrUpdate
 * build their rows into that layout; the About box closes itself, and the update popup only shows
 * what its owner sets.
 */
#include "Frames.Popups.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSvgWidget>

#include "Frames.Style.h"

namespace Frames {

TPopup::TPopup(TCallout ACallout, QWidget* AParent) : QWidget(AParent), FContent(new QVBoxLayout(this)) {
  // The widget is translucent because paintEvent fills only the card and its shadow, so the
  // corners and the area around the pointer stay see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  SetCallout(ACallout);
  FContent->setSpacing(8);
  // Hidden until a Popup call places it; otherwise it would show with its parent.
  hide();
}

void TPopup::SetCallout(TCallout AValue) {
  FCallout = AValue;
  // With the shadow width S, a cTop popup gets a top margin of S + CalloutHeight + 16 and a bottom
  // margin of S + 16; cBottom swaps the two.
  const int top = Shadow + (FCallout == cTop ? CalloutHeight : 0);
  const int bottom = Shadow + (FCallout == cBottom ? CalloutHeight : 0);
  FContent->setContentsMargins(Shadow + 16, top + 16, Shadow + 16, bottom + 16);
  update();
}

// A popup is measured afresh each time it opens: with the styled fonts, which apply at polish, and with its
// texts as they are now (a changed text reaches the layout only with the next event loop pass).
void TPopup::AddFooter(QPushButton* APrimary, QPushButton* ASecondary) {
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  footer->addStretch(1);
  if (ASecondary) {
    SetStyleClass(ASecondary, "secondary");
    footer->addWidget(ASecondary);
  }
  SetStyleClass(APrimary, "primary");
  footer->addWidget(APrimary);
  // ASecondary may be null, as in TfrAbout's footer; the stretch added earlier pushes both buttons
  // right, with the primary one rightmost.
  for (QPushButton* button : {APrimary, ASecondary}) {
    if (!button) continue;
    button->setMinimumWidth(96);
    button->setCursor(Qt::PointingHandCursor);
  }
  Content().addLayout(footer);
}

void TPopup::FitContent() {
  ensurePolished();
  FContent->invalidate();
  FContent->activate();
  adjustSize();
}

void TPopup::PopupAt(QPoint ATip, int ARight) {
  FitContent();
  // When ARight is negative, the earlier distance from tip to right edge is kept. Example: a tip
  // at x 500 with ARight 600 stores an offset of 100, and a later call at tip 520 with ARight -1
  // puts the right edge at 620.
  const int right = ARight >= 0 ? ARight + Shadow : ATip.x() + FCalloutOffset + Shadow;
  // Either way the pointer's point lands on ATip.y: below the card for cBottom, above it
  // otherwise.
  const int y = FCallout == cBottom ? ATip.y() - height() + Shadow : ATip.y() - Shadow;
  // paintEvent draws the pointer this far left of the card's right edge.
  FCalloutOffset = right - Shadow - ATip.x();
  move(right - width(), y);
  // The card is raised above its siblings, such as a question's shade.
  raise();
  show();
}

void TPopup::PopupCentred() {
  FitContent();
  // Requires a parent; the card is centred in its rectangle without any pointer offset.
  move((parentWidget()->width() - width()) / 2, (parentWidget()->height() - height()) / 2);
  raise();
  show();
}

void TPopup::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF card = QRectF(rect()).adjusted(Shadow, Shadow, -Shadow, -Shadow);
  if (FCallout == cTop) card.setTop(card.top() + CalloutHeight);
  if (FCallout == cBottom) card.setBottom(card.bottom() - CalloutHeight);
  // A soft shadow: a few widening, fading outlines.
  for (int i = Shadow; i > 0; i -= 2) {
    QColor shade(0, 0, 0, 10 + (Shadow - i) * 3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawRoundedRect(card.adjusted(-i / 2.0, -i / 2.0 + 3, i / 2.0, i / 2.0 + 3), 10 + i / 2.0, 10 + i / 2.0);
  }
  QPainterPath path;
  path.addRoundedRect(card, 10, 10);
  if (FCallout != cNone) {
    const double tipX = card.right() - FCalloutOffset;
    QPainterPath tip;
    if (FCallout == cTop) {
      // The base starts 1 px inside the card, so that the union overlaps and no outline is drawn
      // across the pointer's base.
      tip.moveTo(tipX - CalloutHeight, card.top() + 1);
      tip.lineTo(tipX, card.top() - CalloutHeight);
      tip.lineTo(tipX + CalloutHeight, card.top() + 1);
    } else {
      tip.moveTo(tipX - CalloutHeight, card.bottom() - 1);
      tip.lineTo(tipX, card.bottom() + CalloutHeight);
      tip.lineTo(tipX + CalloutHeight, card.bottom() - 1);
    }
    tip.closeSubpath();
    // The union is stroked as one outline around the card and its pointer together.
    path = path.united(tip);
  }
  painter.setBrush(Colors::Surface);
  painter.setPen(QPen(Colors::Divider, 1));
  painter.drawPath(path);
}

namespace {

// The About box's description, a row of the language table.
constexpr const char* AboutDescription =
    "Vimu torrent — торрент-клиент для просмотра видео и прослушивания музыки прямо во время загрузки.\n\nВыберите файл торрента, и Vimu torrent загрузит в первую очередь те части, которые нужны плееру сейчас, поэтому перемотка работает в любое место файла.\n\nТорренты загружает собственный движок программы с поддержкой DHT, magnet-ссылок, HTTP-, HTTPS- и UDP-трекеров и прокси-серверов. Воспроизведение обеспечивает библиотека libVLC, интерфейс построен на Qt.";

QLabel* SecondaryLabel(QWidget* AParent) {
  auto* label = new QLabel(AParent);
  SetStyleClass(label, "secondary");
  return label;
}

}  // namespace

TfrAbout::TfrAbout(QWidget* AParent)
    : TPopup(cNone, AParent),
      FVersionLabel(SecondaryLabel(this)),
      FDescription(SecondaryLabel(this)),
      FContact(SecondaryLabel(this)),
      FEMail(new QLabel(this)),
      FOK(new QPushButton("OK", this)) {
  auto* row = new QHBoxLayout;
  row->setSpacing(24);
  auto* picture = new QSvgWidget(":/pictures/about_vimu.svg", this);
  picture->setFixedSize(104, 104);
  row->addWidget(picture, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  auto* logo = new QSvgWidget(":/pictures/splash_logo.svg", this);
  logo->setFixedSize(150, 27);
  column->addWidget(logo);
  column->addWidget(FVersionLabel);
  column->addSpacing(6);
  FDescription->setWordWrap(true);
  FDescription->setFixedWidth(440);
  column->addWidget(FDescription);
  column->addSpacing(6);
  column->addWidget(FContact);
  // A click opens a mail to the address in the desktop's mail program.
  FEMail->setText(QString("<a style=\"color:#EF6C00; text-decoration:none\" href=\"mailto:%1\">%1</a>").arg(SupportEMail));
  FEMail->setOpenExternalLinks(true);
  FEMail->setCursor(Qt::PointingHandCursor);
  column->addWidget(FEMail);
  row->addLayout(column);
  Content().addLayout(row);
  AddFooter(FOK);
  // OK only closes the box; there is no answer to report.
  connect(FOK, &QPushButton::clicked, this, &QWidget::hide);
  // Filled once here with an empty version; Open fills it again with the real one.
  Retranslate();
}

void TfrAbout::Open(const QString& AVersion) {
  FVersion = AVersion;
  // Retranslate runs before PopupCentred, so the card is measured with the version text in place.
  Retranslate();
  PopupCentred();
}

void TfrAbout::Retranslate() {
  FVersionLabel->setText(Tr("Версия %s").replace("%s", FVersion));
  FDescription->setText(Tr(AboutDescription));
  FContact->setText(Tr("По всем вопросам просьба обращаться на e-mail:"));
}

void TfrAbout::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  TPopup::changeEvent(AEvent);
}

TfrUpdate::TfrUpdate(QWidget* AParent)
    : TPopup(cBottom, AParent), FMessage(new QLabel(this)), FProgress(new QProgressBar(this)), FButton(new QPushButton(this)) {
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addWidget(CreateGlyph("system_update_alt", 28, Colors::Accent, this), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(10);
  SetStyleClass(FMessage, "section");
  column->addWidget(FMessage);
  FProgress->setTextVisible(false);
  FProgress->setFixedHeight(4);
  FProgress->setMinimumWidth(240);
  FProgress->hide();
  column->addWidget(FProgress);
  SetStyleClass(FButton, "primary");
  FButton->setCursor(Qt::PointingHandCursor);
  column->addWidget(FButton, 0, Qt::AlignRight);
  row->addLayout(column);
  Content().addLayout(row);
}

void TfrUpdate::SetMessage(const QString& AValue) {
  FMessage->setText(AValue);
  // Only a shown popup is refitted now; a hidden one is measured when it next opens.
  if (isVisible()) FitContent();
}

QString TfrUpdate::Message() const { return FMessage->text(); }

void TfrUpdate::SetButtonText(const QString& AValue) { FButton->setText(AValue); }

void TfrUpdate::ShowButton(bool AValue) { FButton->setVisible(AValue); }

// isHidden reports the button's own setting, even while the popup itself is closed.
bool TfrUpdate::IsButtonShown() const { return !FButton->isHidden(); }

void TfrUpdate::SetProgress(int64_t ADone, int64_t ATotal) {
  // A negative total hides the bar; a zero or positive total shows it.
  FProgress->setVisible(ATotal >= 0);
  // The bar counts in kilobytes so that installers beyond 2 GB fit its range.
  FProgress->setMaximum(static_cast<int>(std::max<int64_t>(ATotal, 0) / 1024));
  FProgress->setValue(static_cast<int>(ADone / 1024));
}

bool TfrUpdate::IsProgressShown() const { return !FProgress->isHidden(); }

}  // namespace Frames
