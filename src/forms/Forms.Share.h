#pragma once
// The share prompt shown at quit now and then: a borderless picture dialog with one button per social
// network; a button opens the network's share page in the browser.

#include <QDialog>

namespace Forms {

class TfrmShare : public QDialog {
public:
  static constexpr int NetworkCount = 4;

  explicit TfrmShare(QWidget* AParent = nullptr);
  // The share link for the network of button AIndex (0 Twitter … 4 LinkedIn), with the translated
  // description, encoded as a URL.
  static QString ShareUrl(int AIndex);
  // "twitter", "facebook", "vkontakte", "google", "linkedin".
  static const char* NetworkCode(int AIndex);

protected:
  void paintEvent(QPaintEvent* AEvent) override;
};

}  // namespace Forms
