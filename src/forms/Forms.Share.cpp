/*
 * Builds the share prompt, a fixed-size borderless dialog painted with one picture and holding a
 * close button, a title and one round icon button per entry of the Networks table. ShareUrl puts a
 * network code and the translated description into the template and percent-encodes the result. A
 * network button opens that link through the shell and accepts the dialog; the close button
 * rejects it.
 */
#include "Forms.Share.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QUrl>
#include <QVBoxLayout>

#include "Common.Shell.h"
#include "Frames.Style.h"

namespace Forms {

namespace {

// Only %NETWORK% and %DESCRIPTION% are replaced; everything else, spaces included, passes through
// as written and is encoded along with them.
constexpr const char* ShareTemplate =
    "https://share.vimu.tv/process?act=share&u=https://vimu.tv/&k=4f7c2a9e1b6d8035&type=%NETWORK%"
    "&t=Vimu torrent&s=%DESCRIPTION%&img=https://vimu.tv/images/share.png";
constexpr const char* Description =
    "Vimu torrent — смотрите фильмы и слушайте музыку с торрентов, не дожидаясь окончания загрузки.";

struct TNetwork {
  const char* Code;
  const char* Picture;
};

// Networks that still take a share (Google+ closed in 2019).
constexpr TNetwork Networks[TfrmShare::NetworkCount] = {
    {"twitter", ":/pictures/share_twitter.svg"}, {"facebook", ":/pictures/share_facebook.svg"},
    {"vkontakte", ":/pictures/share_vk.svg"},    {"linkedin", ":/pictures/share_linkedin.svg"}};

constexpr int Width = 480;
constexpr int Height = 280;

}  // namespace

// AIndex is not checked; it must lie in 0 … NetworkCount − 1, in the order of the Networks table.
const char* TfrmShare::NetworkCode(int AIndex) { return Networks[AIndex].Code; }

QString TfrmShare::ShareUrl(int AIndex) {
  // The replacing works on the raw text, so the translated description goes in before any
  // encoding.
  QString url = QString(ShareTemplate).replace("%NETWORK%", NetworkCode(AIndex)).replace("%DESCRIPTION%", Frames::Tr(Description));
  // toEncoded percent-encodes the spaces and non-ASCII letters of the title and description, so
  // the string holds only ASCII.
  return QString::fromUtf8(QUrl(url).toEncoded());
}

TfrmShare::TfrmShare(QWidget* AParent) : QDialog(AParent, Qt::Dialog | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(Width, Height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 8, 8, 28);
  auto* top = new QHBoxLayout;
  top->addStretch(1);
  auto* close = new QPushButton("close", this);
  Frames::SetStyleClass(close, "icon");
  top->addWidget(close);
  layout->addLayout(top);
  layout->addStretch(1);
  auto* title = new QLabel(Frames::Tr("Расскажи друзьям о Vimu!"), this);
  Frames::SetStyleClass(title, "title");
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  layout->addSpacing(20);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(16);
  buttons->addStretch(1);
  // Each lambda captures its own index i, so a click builds the link of that button's network at
  // the moment it is pressed.
  for (int i = 0; i < NetworkCount; ++i) {
    auto* button = new QPushButton(this);
    button->setIcon(QIcon(Networks[i].Picture));
    button->setIconSize(QSize(48, 48));
    button->setFixedSize(56, 56);
    button->setStyleSheet("QPushButton { background: transparent; border-radius: 28px; padding: 0; }"
                          "QPushButton:hover { background: #3A3D46; }");
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(NetworkCode(i));
    connect(button, &QPushButton::clicked, this, [this, i] {
      Common::Shell::OpenUrl(ShareUrl(i));
      accept();
    });
    buttons->addWidget(button);
  }
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->addSpacing(8);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

// The background is the SVG picture, rendered again on each paint and stretched over the dialog's
// rect; the translucent attribute lets its transparent parts show through.
void TfrmShare::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QSvgRenderer(QString(":/pictures/share_pict.svg")).render(&painter, QRectF(rect()));
}

}  // namespace Forms
