/*
 * Builds the header bar: the logo, then one tab button per TButtonType in enum order, with a
 * stretch before Settings so it sits at the right end. A tab click goes through Click, which
 * reports the current and the clicked button to OnSelect. Click does not move the mark; FCurrent
 * changes only through Mark. The tab texts are translated again on each language change.
 */
#include "Frames.Header.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QSvgWidget>

#include "Frames.Style.h"

namespace Frames {

TfrHeader::TfrHeader(QWidget* AParent) : QWidget(AParent) {
  setFixedHeight(Height);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 0, 16, 0);
  layout->setSpacing(4);
  auto* logo = new QSvgWidget(":/pictures/header_logo.svg", this);
  logo->setFixedSize(150, 30);
  layout->addWidget(logo);
  layout->addSpacing(32);
  for (int i = 0; i < ButtonCount; ++i) {
    const auto type = static_cast<TButtonType>(i);
    auto* button = new QPushButton(this);
    SetStyleClass(button, "tab");
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    // Each button captures its own type, so the handler knows which tab was clicked without
    // looking at the sender.
    connect(button, &QPushButton::clicked, this, [this, type] { Click(type); });
    FButtons[i] = button;
    // Settings sit at the right end, apart from the three content pages.
    if (type == btSettings) layout->addStretch(1);
    layout->addWidget(button);
  }
  Mark(btHome);
  Retranslate();
}

const char* TfrHeader::ButtonText(TButtonType AButton) {
  switch (AButton) {
    case btHome: return "Главная";
    case btDownloads: return "Загрузки";
    case btPlayer: return "Плеер";
    case btSettings: return "Настройки";
  }
  // Reached only by a value outside the four enumerators, such as static_cast<TButtonType>(4).
  throw EUnknownButtonException();
}

const char* TfrHeader::ButtonShortcut(TButtonType AButton) {
  switch (AButton) {
    case btHome: return "Ctrl+1";
    case btDownloads: return "Ctrl+2";
    case btPlayer: return "Ctrl+3";
    case btSettings: return "Ctrl+P";
  }
  throw EUnknownButtonException();
}

void TfrHeader::Click(TButtonType AButton) {
  // A disabled tab ignores both clicks and shortcuts, because shortcuts also come through Click.
  if (!IsButtonEnabled(AButton)) return;
  if (FOnSelect) FOnSelect(FCurrent, AButton);
}

void TfrHeader::Mark(TButtonType AButton) {
  FCurrent = AButton;
  for (int i = 0; i < ButtonCount; ++i) {
    FButtons[i]->setProperty("current", i == AButton);
    // The class is set again after the "current" property changes, so the button's style is worked
    // out again with the new value.
    SetStyleClass(FButtons[i], "tab");
  }
}

void TfrHeader::SetButtonEnabled(TButtonType AButton, bool AEnabled) { FButtons[AButton]->setEnabled(AEnabled); }

bool TfrHeader::IsButtonEnabled(TButtonType AButton) const { return FButtons[AButton]->isEnabled(); }

void TfrHeader::Retranslate() {
  for (int i = 0; i < ButtonCount; ++i) FButtons[i]->setText(Tr(ButtonText(static_cast<TButtonType>(i))));
}

void TfrHeader::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

void TfrHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Colors::Window);
  painter.fillRect(QRect(0, height() - 1, width(), 1), Colors::Divider);
}

}  // namespace Frames
