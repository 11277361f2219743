/*
 * Keeps a list of keyed lines and shows them, separated by blank lines, in a label on a popup
 * card. Add replaces the line with the same key or appends one, and Remove erases by key. Both go
 * through Refresh, which translates each line again, fills in its arguments, and then hides the
 * card when no line is left or centres it otherwise. OK drops every line and hides the card. A
 * language change runs Refresh again, so the shown lines follow the new language.
 */
#include "Frames.Notice.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

namespace {
constexpr int TextWidth = 480;
}

TfrNotice::TfrNotice(QWidget* AParent) : TPopup(cNone, AParent), FText(new QLabel(this)), FOK(new QPushButton("OK", this)) {
  // Lines carry names of files and links from outside: never markup.
  FText->setTextFormat(Qt::PlainText);
  FText->setWordWrap(true);
  FText->setFixedWidth(TextWidth);
  Content().addWidget(FText);
  AddFooter(FOK);
  connect(FOK, &QPushButton::clicked, this, [this] {
    // Dropping the lines first keeps a later language change from showing the card again.
    FLines.clear();
    hide();
  });
  hide();
}

void TfrNotice::Add(const QString& AKey, const char* ARussian, const QString& AArgument) {
  // An empty argument counts as none, so the text gets no ":" tail.
  Add(AKey, ARussian, AArgument.isEmpty() ? QStringList() : QStringList{AArgument});
}

void TfrNotice::Add(const QString& AKey, const char* ARussian, const QStringList& AArguments) {
  // Keys stay unique in FLines because a repeated key overwrites its line in place, keeping its
  // position.
  const auto line = std::find_if(FLines.begin(), FLines.end(), [&](const TLine& ALine) { return ALine.Key == AKey; });
  if (line != FLines.end())
    *line = TLine{AKey, ARussian, AArguments};
  else
    FLines.push_back(TLine{AKey, ARussian, AArguments});
  Refresh();
}

void TfrNotice::Remove(const QString& AKey) {
  // Refresh runs only when a line went, so removing an absent key leaves the card as it is.
  if (std::erase_if(FLines, [&](const TLine& ALine) { return ALine.Key == AKey; }) > 0) Refresh();
}

bool TfrNotice::Has(const QString& AKey) const {
  return std::any_of(FLines.begin(), FLines.end(), [&](const TLine& ALine) { return ALine.Key == AKey; });
}

QString TfrNotice::Text() const { return FText->text(); }

void TfrNotice::Refresh() {
  QStringList lines;
  for (const TLine& line : FLines) {
    const QString text = Tr(line.Russian);
    // For example, text without "%s" and arguments {"a", "b"} shows as the text, then ":", then a
    // and b on their own lines.
    if (text.contains("%s"))
      lines << Filled(text, line.Arguments);
    else
      lines << (line.Arguments.isEmpty() ? text : text + ":\n" + line.Arguments.join("\n"));
  }
  // The arguments come from outside: sources as given on the command line or handed over.
  SetOutsideText(*FText, lines.join("\n\n"));
  if (FLines.empty()) {
    hide();
    return;
  }
  // Each Refresh that has lines shows and centres the card again.
  PopupCentred();
}

void TfrNotice::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange && !FLines.empty()) Refresh();
  TPopup::changeEvent(AEvent);
}

}  // namespace Frames
