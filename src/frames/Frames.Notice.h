#pragma once
// The window's notice: a card over the pages that tells what the program could not do on its own (a setting
// it could not save or had to reset, a torrent source it refused). Each line has a key, so that a later
// notice of the same kind replaces it and one that has cleared up is taken away; the card stays until the
// user closes it or its last line goes, through page changes.

#include <vector>

#include <QStringList>

#include "Frames.Popups.h"

class QLabel;
class QPushButton;

namespace Frames {

class TfrNotice : public TPopup {
public:
  explicit TfrNotice(QWidget* AParent);
  // Shows ARussian translated under AKey, with AArgument as it is in place of "%s" (or after the text when
  // it has none).
  void Add(const QString& AKey, const char* ARussian, const QString& AArgument = {});
  // As above, each "%s" in turn taken by the next of AArguments.
  void Add(const QString& AKey, const char* ARussian, const QStringList& AArguments);
  void Remove(const QString& AKey);
  bool Has(const QString& AKey) const;
  // The lines as shown.
  QString Text() const;
  QPushButton& OK() const { return *FOK; }

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  struct TLine {
    QString Key;
    const char* Russian;
    QStringList Arguments;
  };
  std::vector<TLine> FLines;
  QLabel* FText;
  QPushButton* FOK;

  void Refresh();
};

}  // namespace Frames
