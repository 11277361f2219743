#include "Frames.Player.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Common.Log.h"
#include "Frames.LoadingIndicator.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

using VLC::TPlayerState;
using VLC::TPlayerStream;

namespace {

constexpr int ControlsHeight = 96;
constexpr int NamePanelHeight = 64;
constexpr int PulseDuration = 500;
constexpr int PulseCircle = 110;
constexpr int PulseIcon = 32;
constexpr const char* UnavailableText = "Плеер недоступен: не удалось загрузить библиотеку libVLC";

// The page's own look on top of the application's sheet: the sliders over the video and the time texts.
const char* const PlayerStyleSheet = R"(
QSlider::groove:horizontal { height: 4px; background: rgba(236, 237, 239, 60); border-radius: 2px; }
QSlider::sub-page:horizontal { background: #EF6C00; border-radius: 2px; }
QSlider::handle:horizontal { background: #ECEDEF; width: 14px; height: 14px; margin: -5px 0; border-radius: 7px; }
QSlider::handle:horizontal:hover { background: #FFFFFF; }
QLabel[styleClass="time"] { font-size: 12px; color: #ECEDEF; }
QLabel[styleClass="time"][total="true"] { color: #9EA3AD; }
QLabel[styleClass="filename"] { font-size: 14px; font-weight: 500; color: #ECEDEF; }
QPushButton[styleClass="icon"] { color: #ECEDEF; font-size: 22px; }
QPushButton[styleClass="icon"]:hover { background: rgba(255, 255, 255, 30); }
QPushButton[styleClass="icon"]:disabled { color: #5C616B; }
)";

QString FileName(const Core::IFilePtr& AFile) {
  return AFile ? VisibleText(std::filesystem::path(AFile->GetFullPath()).filename().string()) : QString();
}

// The font's digits differ in width: the label takes the width of the widest time text, so that the total
// beside it stays in place as the time runs.
void KeepWidthOfWidestTime(QLabel& ALabel) {
  ALabel.ensurePolished();
  int widest = 0;
  for (char digit = '0'; digit <= '9'; ++digit)
    widest = std::max(widest, ALabel.fontMetrics().horizontalAdvance(QString("00:00:00").replace('0', QChar(digit))));
  ALabel.setFixedWidth(widest);
}

QPushButton* IconButton(const char* AGlyph, QWidget* AParent) {
  auto* button = new QPushButton(AGlyph, AParent);
  SetStyleClass(button, "icon");
  button->setFocusPolicy(Qt::NoFocus);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The parts of the page

// The video, scaled to fit keeping its aspect, or the idle picture while there is none.
class TfrPlayer::TVideoView : public QWidget {
public:
  std::function<void()> OnClick, OnDoubleClick;

  TVideoView(const QImage& AImage, QWidget* AParent) : QWidget(AParent), FImage(AImage), FIdle(QString(":/pictures/logo.svg")) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  void SetIdle(bool AValue) {
    FShowIdle = AValue;
    update();
  }
  // The loading indicator alone stands in the middle while it shows.
  void SetLoading(bool AValue) {
    FLoading = AValue;
    update();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!FShowIdle && !FImage.isNull()) {
      const QSize size = FImage.size().scaled(this->size(), Qt::KeepAspectRatio);
      const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
      painter.setRenderHint(QPainter::SmoothPixmapTransform, target.size() != FImage.size());
      painter.drawImage(target, FImage);
      return;
    }
    // The idle picture stays square, IdlePictureMargin smaller than the shorter side.
    const int side = std::min(width(), height()) - TfrPlayer::IdlePictureMargin;
    if (side <= 0 || FLoading) return;
    painter.setOpacity(0.08);
    FIdle.render(&painter, QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
  }
  void mousePressEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() == Qt::LeftButton && OnClick) OnClick();
  }
  // The double click's first press already toggled the pause: the handler toggles it back.
  void mouseDoubleClickEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() == Qt::LeftButton && OnDoubleClick) OnDoubleClick();
  }

private:
  const QImage& FImage;
  QSvgRenderer FIdle;
  bool FShowIdle = true;
  bool FLoading = false;
};

// The position slider: a press pauses and puts the thumb under the mouse, the thumb follows while the
// button is held, and the release seeks.
class TfrPlayer::TSeekSlider : public QSlider {
public:
  std::function<void()> OnPress, OnRelease;

  explicit TSeekSlider(QWidget* AParent) : QSlider(Qt::Horizontal, AParent) {
    setRange(0, TfrPlayer::PositionSteps);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setMouseTracking(true);
  }

protected:
  void mousePressEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() != Qt::LeftButton) return;
    setSliderDown(true);
    setValue(ValueAt(AEvent->position().x()));
    if (OnPress) OnPress();
  }
  void mouseMoveEvent(QMouseEvent* AEvent) override {
    if (isSliderDown()) setValue(ValueAt(AEvent->position().x()));
  }
  void mouseReleaseEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() != Qt::LeftButton || !isSliderDown()) return;
    setValue(ValueAt(AEvent->position().x()));
    setSliderDown(false);
    if (OnRelease) OnRelease();
  }

private:
  int ValueAt(double AX) const {
    return QStyle::sliderValueFromPosition(minimum(), maximum(), static_cast<int>(AX), std::max(width(), 1));
  }
};

namespace {

// The backdrop of the bars over the video: from transparent to black at 80 % towards the window's edge.
class TGradientPanel : public QWidget {
public:
  TGradientPanel(bool ATop, QWidget* AParent) : QWidget(AParent), FTop(ATop) {}

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(0, FTop ? height() : 0, 0, FTop ? 0 : height());
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    gradient.setColorAt(1, QColor(0, 0, 0, 0xCC));
    painter.fillRect(rect(), gradient);
  }

private:
  bool FTop;
};

}  // namespace

// The short pulse that shows the new state: a circle growing to 110 and the icon to 32 while both fade.
class TfrPlayer::TPulse : public QWidget {
public:
  static constexpr int Side = PulseCircle + 4;

  explicit TPulse(QWidget* AParent) : QWidget(AParent) {
    setFixedSize(Side, Side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    FAnimation.setStartValue(0.0);
    FAnimation.setEndValue(1.0);
    FAnimation.setDuration(PulseDuration);
    connect(&FAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& AValue) {
      FProgress = AValue.toDouble();
      update();
    });
    connect(&FAnimation, &QVariantAnimation::finished, this, &QWidget::hide);
    hide();
  }
  void Play(bool APlaying) {
    FGlyph = APlaying ? "play_arrow" : "pause";
    FProgress = 0;
    show();
    raise();
    FAnimation.stop();
    FAnimation.start();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(1.0 - FProgress);
    const double circle = PulseCircle * (0.5 + 0.5 * FProgress);
    const QPointF centre = QRectF(rect()).center();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 140));
    painter.drawEllipse(centre, circle / 2, circle / 2);
    painter.setPen(Colors::Text);
    painter.setFont(GlyphFont(static_cast<int>(PulseIcon * (0.5 + 0.5 * FProgress))));
    painter.drawText(rect(), Qt::AlignCenter, FGlyph);
  }

private:
  QVariantAnimation FAnimation;
  QString FGlyph;
  double FProgress = 0;
};

// The countdown's circle: a pie that grows clockwise from the top, one degree a tick; a click switches.
class TfrPlayer::TCountdownCircle : public QWidget {
public:
  static constexpr int Side = 72;
  std::function<void()> OnClick;

  explicit TCountdownCircle(QWidget* AParent) : QWidget(AParent) {
    setFixedSize(Side, Side);
    setCursor(Qt::PointingHandCursor);
  }
  void SetDegrees(int AValue) {
    FDegrees = AValue;
    update();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Colors::Raised);
    painter.drawEllipse(circle);
    // From -90 degrees (the top), clockwise: Qt counts angles anticlockwise from three o'clock.
    painter.setBrush(Colors::Accent);
    painter.drawPie(circle, 90 * 16, -FDegrees * 16);
    painter.setBrush(Colors::Surface);
    painter.drawEllipse(circle.adjusted(6, 6, -6, -6));
    painter.setPen(Colors::Text);
    painter.setFont(GlyphFont(32));
    painter.drawText(rect(), Qt::AlignCenter, "skip_next");
  }
  void mousePressEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() == Qt::LeftButton && OnClick) OnClick();
  }

private:
  int FDegrees = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Construction

TfrPlayer::TfrPlayer(const std::vector<std::string>& AVLCArgs, QWidget* AParent)
    : QWidget(AParent), FClock([] { return std::chrono::steady_clock::now(); }) {
  SetStyleClass(this, "player");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(PlayerStyleSheet);
  setMouseTracking(true);
  CreateActions();
  CreateControls();
  CreateOverlays();
  try {
    FPlayer = std::make_unique<VLC::TVLCPlayer>(AVLCArgs);
    ConnectPlayer();
  } catch (const VLC::ELibVLCException& error) {
    ZT_LOG(Player, Warning, "no player: ", error.what());
    FUnavailable = QString::fromStdString(error.what());
  }
  FWorker = std::make_unique<VLC::TSerialWorker>();
  FAutoHideTimer.setInterval(AutoHideTickMSec);
  connect(&FAutoHideTimer, &QTimer::timeout, this, [this] { AutoHideTick(); });
  FLoadingDelay.setSingleShot(true);
  connect(&FLoadingDelay, &QTimer::timeout, this, [this] { CheckLoading(); });
  FCountdownTimer.setInterval(CountdownTickMSec);
  connect(&FCountdownTimer, &QTimer::timeout, this, [this] { TickCountdown(); });
  Switched(nullptr);
  Retranslate();
}

TfrPlayer::~TfrPlayer() {
  // The reader lets go first (a read that waits ends), then libVLC stops; no event reaches the page after.
  FWorker->Run([this] {
    FStream.SetFile(nullptr);
    if (FPlayer) FPlayer->Stop(true);
  });
  FWorker.reset();
  FPlayer.reset();
}

void TfrPlayer::CreateActions() {
  const auto action = [this](auto AHandler) {
    auto* created = new QAction(this);
    connect(created, &QAction::triggered, this, [this, AHandler] {
      NoteActivity();
      AHandler();
    });
    return created;
  };
  actTogglePause = action([this] { TogglePause(); });
  actToggleMute = action([this] { ToggleMute(); });
  actToggleFullscreen = action([this] { ToggleFullScreen(); });
  actVolUp = action([this] { SetVolume(FVolumeSlider->value() + VolumeStep); });
  actVolDown = action([this] { SetVolume(FVolumeSlider->value() - VolumeStep); });
  act5sForward = action([this] { SeekBy(5000); });
  act5sBack = action([this] { SeekBy(-5000); });
  act30sForward = action([this] { SeekBy(30000); });
  act30sBack = action([this] { SeekBy(-30000); });
  actPrevFile = action([this] { PlaySibling(false); });
  actNextFile = action([this] { PlaySibling(true); });
  actCancelSwitch = action([this] { HideCountdown(); });
  for (int i = 0; i < 10; ++i)
    actT.push_back(action([this, i] {
      if (FFileItem) SeekTo(static_cast<float>(i) / 10);
    }));
  actToggleFullscreen->setEnabled(false);
}

std::vector<TfrPlayer::TShortcut> TfrPlayer::Shortcuts() const {
  std::vector<TShortcut> keys = {
      {"Esc", actToggleFullscreen, true},   {"Alt+Enter", actToggleFullscreen, false},
      {"Space", actTogglePause, false},     {"Left", act5sBack, false},
      {"Right", act5sForward, false},       {"Ctrl+Left", act30sBack, false},
      {"Ctrl+Right", act30sForward, false}, {"Up", actVolUp, false},
      {"Down", actVolDown, false},          {"M", actToggleMute, false},
      {"PgUp", actPrevFile, false},         {"PgDown", actNextFile, false}};
  static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (size_t i = 0; i < actT.size(); ++i) keys.push_back({digits[i], actT[i], false});
  return keys;
}

void TfrPlayer::CreateControls() {
  FView = new TVideoView(FImage, this);
  FView->OnClick = [this] { actTogglePause->trigger(); };
  FView->OnDoubleClick = [this] {
    actTogglePause->trigger();
    actToggleFullscreen->trigger();
  };

  FControls = new TGradientPanel(false, this);
  FControls->setMouseTracking(true);
  auto* column = new QVBoxLayout(FControls);
  column->setContentsMargins(16, 24, 16, 8);
  column->setSpacing(4);
  FPositionSlider = new TSeekSlider(FControls);
  column->addWidget(FPositionSlider);
  auto* row = new QHBoxLayout;
  row->setSpacing(4);
  column->addLayout(row);
  FPlayButton = IconButton("play_arrow", FControls);
  FPrevButton = IconButton("skip_previous", FControls);
  FNextButton = IconButton("skip_next", FControls);
  FCurrentTime = new QLabel(TimeText(0), FControls);
  FTotalTime = new QLabel(FControls);
  SetStyleClass(FCurrentTime, "time");
  FTotalTime->setProperty("total", true);
  SetStyleClass(FTotalTime, "time");
  KeepWidthOfWidestTime(*FCurrentTime);
  FVolumeButton = IconButton("volume_up", FControls);
  FVolumeSlider = new QSlider(Qt::Horizontal, FControls);
  FVolumeSlider->setRange(0, 100);
  FVolumeSlider->setValue(100);
  FVolumeSlider->setFixedWidth(96);
  FVolumeSlider->setFocusPolicy(Qt::NoFocus);
  FFullScreenButton = IconButton("fullscreen", FControls);
  for (QWidget* widget : {static_cast<QWidget*>(FPlayButton), static_cast<QWidget*>(FPrevButton),
                          static_cast<QWidget*>(FNextButton)})
    row->addWidget(widget);
  row->addSpacing(8);
  row->addWidget(FCurrentTime);
  row->addWidget(FTotalTime);
  row->addStretch(1);
  row->addWidget(FVolumeButton);
  row->addWidget(FVolumeSlider);
  row->addSpacing(8);
  row->addWidget(FFullScreenButton);

  connect(FPlayButton, &QPushButton::clicked, actTogglePause, &QAction::trigger);
  connect(FPrevButton, &QPushButton::clicked, actPrevFile, &QAction::trigger);
  connect(FNextButton, &QPushButton::clicked, actNextFile, &QAction::trigger);
  connect(FVolumeButton, &QPushButton::clicked, actToggleMute, &QAction::trigger);
  connect(FFullScreenButton, &QPushButton::clicked, actToggleFullscreen, &QAction::trigger);
  connect(actPrevFile, &QAction::enabledChanged, FPrevButton, &QWidget::setEnabled);
  connect(actNextFile, &QAction::enabledChanged, FNextButton, &QWidget::setEnabled);
  connect(actToggleFullscreen, &QAction::enabledChanged, FFullScreenButton, &QWidget::setEnabled);
  FFullScreenButton->setEnabled(false);

  FPositionSlider->OnPress = [this] {
    if (FFileItem && FPlayer) FPlayer->Pause();
  };
  FPositionSlider->OnRelease = [this] {
    if (!FFileItem || !FPlayer) return;
    SeekTo(static_cast<float>(FPositionSlider->value()) / PositionSteps);
    if (Playing()) FPlayer->Resume();
  };
  connect(FPositionSlider, &QSlider::valueChanged, this, [this](int AValue) {
    if (FPositionSlider->isSliderDown())
      FCurrentTime->setText(TimeText(FLength * AValue / PositionSteps));
  });
  FVolumeAnimation = new QPropertyAnimation(FVolumeSlider, "value", this);
  FVolumeAnimation->setDuration(FadeMSec);
  connect(FVolumeSlider, &QSlider::valueChanged, this, [this](int AValue) {
    FVolumeButton->setText(AValue == 0 ? "volume_off" : "volume_up");
    if (FPlayer) Queue([this, AValue] { FPlayer->SetVolume(AValue); });
  });
  connect(FVolumeSlider, &QSlider::sliderReleased, this, [this] {
    if (FVolumeSlider->value() > 0) FMutedVolume = FVolumeSlider->value();
  });

  FNamePanel = new TGradientPanel(true, this);
  FNamePanel->setAttribute(Qt::WA_TransparentForMouseEvents);
  FFileName = new QLabel(FNamePanel);
  SetStyleClass(FFileName, "filename");
  for (QWidget* faded : {FControls, FNamePanel}) {
    auto* effect = new QGraphicsOpacityEffect(faded);
    effect->setOpacity(1);
    faded->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", this);
    fade->setDuration(FadeMSec);
    (faded == FControls ? FControlsOpacity : FNameOpacity) = effect;
    (faded == FControls ? FControlsFade : FNameFade) = fade;
  }
  for (QWidget* watched : std::initializer_list<QWidget*>{FView, FControls, FPositionSlider, FVolumeSlider})
    watched->installEventFilter(this);
  for (QPushButton* button : FControls->findChildren<QPushButton*>()) {
    button->setMouseTracking(true);
    button->installEventFilter(this);
  }
}

void TfrPlayer::CreateOverlays() {
  FLoading = new TLoadingIndicator(this);
  FLoading->hide();
  FPulse = new TPulse(this);

  FCountdown = new QWidget(this);
  SetStyleClass(FCountdown, "card");
  FCountdown->setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(FCountdown);
  column->setContentsMargins(24, 20, 24, 12);
  column->setSpacing(8);
  FCircle = new TCountdownCircle(FCountdown);
  FCircle->OnClick = [this] { actNextFile->trigger(); };
  column->addWidget(FCircle, 0, Qt::AlignHCenter);
  FNextName = new QLabel(FCountdown);
  SetStyleClass(FNextName, "filename");
  FNextName->setAlignment(Qt::AlignCenter);
  column->addWidget(FNextName);
  FCancelSwitch = new QPushButton(FCountdown);
  SetStyleClass(FCancelSwitch, "secondary");
  FCancelSwitch->setFocusPolicy(Qt::NoFocus);
  connect(FCancelSwitch, &QPushButton::clicked, actCancelSwitch, &QAction::trigger);
  column->addWidget(FCancelSwitch, 0, Qt::AlignHCenter);
  FCountdown->hide();

  // A file that cannot be read or played says so, in the middle of the page.
  FMessage = new QLabel(this);
  SetStyleClass(FMessage, "error");
  FMessage->setTextFormat(Qt::PlainText);
  FMessage->setAlignment(Qt::AlignCenter);
  FMessage->setWordWrap(true);
  FMessage->hide();

  FUnavailableLabel = new QLabel(this);
  SetStyleClass(FUnavailableLabel, "secondary");
  FUnavailableLabel->setAlignment(Qt::AlignCenter);
  FUnavailableLabel->setWordWrap(true);
  FUnavailableLabel->hide();
}

// libVLC's threads only queue work for the UI thread; nothing there waits for it.
void TfrPlayer::ConnectPlayer() {
  FStream.Attach(*FPlayer);
  const auto post = [this](std::function<void()> AWork) {
    QMetaObject::invokeMethod(this, std::move(AWork), Qt::QueuedConnection);
  };
  FStream.OnLoading = [this, post](bool) {
    if (!FLoadingQueued.exchange(true)) post([this] {
        FLoadingQueued = false;
        ShowLoading(FStream.IsLoading());
      });
  };
  FPlayer->OnDisplayFrame = [this, post](VLC::TVLCPlayer&, uint32_t, uint32_t) {
    if (!FFrameQueued.exchange(true)) post([this] {
        FFrameQueued = false;
        ShowFrame();
      });
  };
  FPlayer->OnPlaying = [this, post](VLC::TVLCPlayer&) {
    post([this] {
      FState = TPlayerState::Playing;
      // Paused by the user before playback began: the pause takes effect now.
      if (!Playing()) FPlayer->Pause();
      ShowPlayingImage(true);
      const int volume = FVolumeSlider->value();
      Queue([this, volume] { FPlayer->SetVolume(volume); });
    });
  };
  FPlayer->OnPaused = [this, post](VLC::TVLCPlayer&) {
    post([this] {
      FState = TPlayerState::Paused;
      ShowPlayingImage(false);
    });
  };
  FPlayer->OnStopped = [this, post](VLC::TVLCPlayer&) { post([this] { FState = TPlayerState::Stopped; }); };
  FPlayer->OnError = [this, post](VLC::TVLCPlayer&) {
    post([this] {
      FState = TPlayerState::Error;
      EndReached();
    });
  };
  FPlayer->OnEndReached = [this, post](VLC::TVLCPlayer&) { post([this] { EndReached(); }); };
  FStream.OnError = [this, post](const Core::IFile&, const std::string& AReason) {
    const Core::IFilePtr file = FStream.GetFile();
    post([this, file, reason = QString::fromStdString(AReason)] { ReadFailed(file, reason); });
  };
  FPlayer->OnLengthChanged = [this, post](VLC::TVLCPlayer&, int64_t ALength) {
    post([this, ALength] { ShowLength(ALength); });
  };
  FPlayer->OnPositionChanged = [this, post](VLC::TVLCPlayer&, float APosition) {
    post([this, APosition] {
      if (FState == TPlayerState::Ended) return;
      if (APosition != FPosition) NoteProgress();
      ShowPosition(APosition);
    });
  };
}

void TfrPlayer::Retranslate() {
  FCancelSwitch->setText(Tr("Отмена"));
  FUnavailableLabel->setText(Tr(UnavailableText));
}

void TfrPlayer::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

void TfrPlayer::resizeEvent(QResizeEvent*) { LayOut(); }

void TfrPlayer::LayOut() {
  FView->setGeometry(rect());
  FControls->setGeometry(0, height() - ControlsHeight, width(), ControlsHeight);
  const QString name = FFileName->property("name").toString();
  SetOutsideText(*FFileName, FFileName->fontMetrics().elidedText(name, Qt::ElideMiddle, width() - 48));
  FNamePanel->setGeometry(0, 0, width(), NamePanelHeight);
  FFileName->setGeometry(24, 16, width() - 48, 24);
  const QPoint centre = rect().center();
  FLoading->move(centre - QPoint(FLoading->width() / 2, FLoading->height() / 2));
  FPulse->move(centre - QPoint(TPulse::Side / 2, TPulse::Side / 2));
  const QSize card(std::min(360, width() - 48), FCountdown->sizeHint().height());
  FCountdown->setGeometry(QRect(centre - QPoint(card.width() / 2, card.height() / 2), card));
  SetOutsideText(*FNextName, FNextName->fontMetrics().elidedText(FNextName->property("name").toString(), Qt::ElideMiddle,
                                                         card.width() - 48));
  FUnavailableLabel->setGeometry(24, 0, width() - 48, height());
  FMessage->setGeometry(24, NamePanelHeight, width() - 48, height() - NamePanelHeight - ControlsHeight);
}

// ---------------------------------------------------------------------------------------------------------
// Files

void TfrPlayer::Queue(std::function<void()> AWork) {
  FWorker->Post([AWork = std::move(AWork)] {
    try {
      AWork();
    } catch (const std::exception& error) {
      // A command the player cannot carry out changes nothing; the page goes on.
      ZT_LOG(Player, Info, "a command of the player failed: ", error.what());
    }
  });
}

void TfrPlayer::SetFileItem(const Core::IFilePtr& AFile) { Request(AFile, false); }

void TfrPlayer::PlaySibling(bool ANext) {
  const Core::IFilePtr sibling =
      ANext ? TPlayerStream::NextPlayable(FFileItem) : TPlayerStream::PrevPlayable(FFileItem);
  if (sibling) Request(sibling, true);
}

// The page counts the file as its own at once (deleting its download closes it even before it plays);
// the switch itself runs on the worker.
void TfrPlayer::Request(const Core::IFilePtr& AFile, bool ANormalPriority) {
  FFileItem = AFile;
  HideCountdown();
  if (!FPlayer) {
    Switched(AFile);
    return;
  }
  FStream.SetPlaying(false);
  FWorker->Post([this, AFile, ANormalPriority] { Switch(AFile, ANormalPriority); });
}

// The worker lets go of the file and stops libVLC; it never waits for the UI thread, so this wait is short and
// runs no events (an event loop spun here ran queued calls in the middle of a quit, a deletion or the
// window's destruction). The page shows the end at once; the switch's own queued notice finds it done.
void TfrPlayer::ClosePlayer() {
  if (!FFileItem) return;
  Request(nullptr, false);
  if (!FPlayer) return;
  FWorker->Run([] {});
  Switched(nullptr);
}

// On the worker. The reader lets go of the old file first, so that a read waiting for its bytes ends and
// libVLC can stop; every event of the old media reaches the page before the switch does.
void TfrPlayer::Switch(const Core::IFilePtr& AFile, bool ANormalPriority) {
  try {
    const Core::IFilePtr old = FStream.GetFile();
    FStream.SetFile(nullptr);
    FPlayer->Stop(true);
    FPlayer->WaitForEvents();
    if (ANormalPriority && old) old->SetPriority(Bittorrent::fpNormal);
    FStream.SetFile(AFile);
  } catch (const std::exception& error) {
    // The file cannot be played (its download went meanwhile): the page closes it.
    ZT_LOG(Player, Info, "the player cannot switch files: ", error.what());
    FStream.SetFile(nullptr);
    QMetaObject::invokeMethod(this, [this, AFile] {
      if (FFileItem != AFile) return;
      FFileItem = nullptr;
      Switched(nullptr);
    }, Qt::QueuedConnection);
    return;
  }
  QMetaObject::invokeMethod(this, [this, AFile] { Switched(AFile); }, Qt::QueuedConnection);
  if (AFile) FPlayer->Start();
}

// On the UI thread, once the switch to AFile is done; a switch that a later request overtook shows nothing.
void TfrPlayer::Switched(const Core::IFilePtr& AFile) {
  if (AFile != FFileItem) return;
  FStream.SetPlaying(AFile != nullptr);
  FState = AFile ? TPlayerState::Opening : TPlayerState::Nothing;
  FFramesBeforeFile = FFramesShown;
  FFileName->setProperty("name", FileName(AFile));
  ShowLength(0);
  ShowPosition(0);
  FPositionSlider->setValue(0);
  FVolumeAnimation->stop();
  FVolumeSlider->setValue(FVolumeSlider->maximum());
  actNextFile->setEnabled(TPlayerStream::NextPlayable(AFile) != nullptr);
  actPrevFile->setEnabled(TPlayerStream::PrevPlayable(AFile) != nullptr);
  act5sForward->setEnabled(AFile != nullptr);
  act5sBack->setEnabled(AFile != nullptr);
  FImage = QImage();
  FView->SetIdle(true);
  ShowPlayingImage(AFile != nullptr);
  HideCountdown();
  ShowMessage({});
  ShowLoading(FStream.IsLoading());
  FUnavailableLabel->setVisible(!FPlayer);
  LayOut();
  UpdateAutoHide();
  if (FOnFileChanged) FOnFileChanged(*this);
}

// ---------------------------------------------------------------------------------------------------------
// Commands

void TfrPlayer::TogglePause() {
  if (!FFileItem || !FPlayer) return;
  HideCountdown();
  bool playing;
  if (FState == TPlayerState::Ended || FState == TPlayerState::Stopped || FState == TPlayerState::Error) {
    FState = TPlayerState::Opening;
    ShowMessage({});
    FStream.ClearError();  // a file that failed is read again: it may be back
    FPlayer->Start();
    playing = true;
  } else if (Playing()) {
    FPlayer->Pause();
    playing = false;
  } else {
    FPlayer->Resume();
    playing = true;
  }
  FStream.SetPlaying(playing);
  ShowLoading(playing && FStream.IsLoading());  // a paused video waits for nobody
  FPulse->Play(playing);
  UpdateAutoHide();
}

void TfrPlayer::ToggleMute() {
  FVolumeAnimation->stop();
  const int value = FVolumeSlider->value();
  if (value > 0) FMutedVolume = value;
  FVolumeAnimation->setStartValue(value);
  FVolumeAnimation->setEndValue(value > 0 ? 0 : std::max(FMutedVolume, VolumeStep));
  FVolumeAnimation->start();
}

void TfrPlayer::SetVolume(int AVolume) {
  FVolumeAnimation->stop();
  FVolumeSlider->setValue(std::clamp(AVolume, 0, 100));
}

int TfrPlayer::Volume() const { return FVolumeSlider->value(); }

void TfrPlayer::SetOnChangeFullScreen(TOnChangeFullScreen AValue) {
  FOnChangeFullScreen = std::move(AValue);
  actToggleFullscreen->setEnabled(static_cast<bool>(FOnChangeFullScreen));
}

void TfrPlayer::ToggleFullScreen() {
  if (!FOnChangeFullScreen) return;
  FFullScreenButton->setText(FOnChangeFullScreen(*this) ? "fullscreen_exit" : "fullscreen");
}

void TfrPlayer::SeekBy(int64_t AMilliseconds) {
  if (!FFileItem || FLength <= 0) return;
  SeekTo(std::clamp(FPosition + static_cast<float>(AMilliseconds) / static_cast<float>(FLength), 0.0f, 1.0f));
}

void TfrPlayer::SeekTo(float APosition) {
  if (!FPlayer) return;
  ShowPosition(APosition);
  FPositionSlider->setValue(static_cast<int>(APosition * PositionSteps));
  Queue([this, APosition] { FPlayer->SetPosition(APosition); });
}

// ---------------------------------------------------------------------------------------------------------
// What the page shows

// One copy of the frame into the image the page paints; the image is allocated again only when the
// video's size changes.
void TfrPlayer::ShowFrame() {
  if (!Playing() || !FPlayer) return;
  bool copied = false;
  FPlayer->ReadFrame([this, &copied](const VLC::TFrame& AFrame) {
    const size_t bytes = static_cast<size_t>(AFrame.Width) * AFrame.Height * 4;
    if (AFrame.Width == 0 || AFrame.Height == 0 || AFrame.Pixels.size() < bytes) return;
    const QSize size(static_cast<int>(AFrame.Width), static_cast<int>(AFrame.Height));
    if (FImage.size() != size) FImage = QImage(size, QImage::Format_RGB32);
    std::memcpy(FImage.bits(), AFrame.Pixels.data(), bytes);
    copied = true;
  });
  if (!copied) return;
  ++FFramesShown;
  NoteProgress();
  FView->SetIdle(false);
}

void TfrPlayer::ShowPlayingImage(bool APlaying) { FPlayButton->setText(APlaying ? "pause" : "play_arrow"); }

// The end of the file, or libVLC's error: a file it cannot play says so before the next one is offered.
// After a failed read the file is stopped and nothing else is offered: its download has failed as well.
void TfrPlayer::EndReached() {
  if (FState != TPlayerState::Error) FState = TPlayerState::Ended;
  FStream.SetPlaying(false);
  ShowPosition(0);
  UpdateAutoHide();
  FPlayButton->setText("replay");
  if (!FStream.GetLastError().empty()) return;
  // libVLC may take a file it cannot make sense of for a stream it plays to the end at once.
  if (FState == TPlayerState::Error || (FLength <= 0 && FFramesShown == FFramesBeforeFile))
    ShowMessage(Filled(Tr("Не удалось воспроизвести файл «%s»"), {FileName(FFileItem)}));
  if (FSettings && FSettings->GetPlayerAutoplay())
    if (const Core::IFilePtr next = TPlayerStream::NextPlayable(FFileItem)) ShowCountdown(next);
}

// The reader could not read the file (it went from the disk or shrank): libVLC got an error instead of an
// end, and the player stops with the reason rather than wait on a frozen frame.
void TfrPlayer::ReadFailed(const Core::IFilePtr& AFile, const QString& AReason) {
  if (!AFile || AFile != FFileItem) return;
  FState = TPlayerState::Error;
  FStream.SetPlaying(false);
  HideCountdown();
  ShowLoading(false);
  ShowPlayingImage(false);
  FPlayButton->setText("replay");
  UpdateAutoHide();
  ShowMessage(Filled(Tr("Не удалось прочитать файл «%s»: %s"), {FileName(AFile), VisibleText(AReason)}));
  Queue([this] { FPlayer->Stop(true); });
}

void TfrPlayer::ShowMessage(const QString& AText) {
  FMessage->setText(AText);
  FMessage->setVisible(!AText.isEmpty());
  if (!AText.isEmpty()) FMessage->raise();
}

QString TfrPlayer::MessageText() const { return FMessage->isHidden() ? QString() : FMessage->text(); }

void TfrPlayer::ShowCountdown(const Core::IFilePtr& ANext) {
  FNextName->setProperty("name", FileName(ANext));
  FCountdownTick = 0;
  FCircle->SetDegrees(0);
  FCountdown->show();
  FCountdown->raise();
  LayOut();
  FCountdownTimer.start();
}

void TfrPlayer::HideCountdown() {
  FCountdownTimer.stop();
  FCountdown->hide();
}

bool TfrPlayer::IsCountdownShown() const { return !FCountdown->isHidden(); }

QWidget& TfrPlayer::CountdownCircle() const { return *FCircle; }

QWidget& TfrPlayer::VideoView() const { return *FView; }

QSlider& TfrPlayer::PositionSlider() const { return *FPositionSlider; }

void TfrPlayer::TickCountdown() {
  if (FCountdown->isHidden()) return;
  FCircle->SetDegrees(++FCountdownTick);
  if (FCountdownTick < CountdownTicks) return;
  FCountdownTimer.stop();
  actNextFile->trigger();
}

// The reader started or stopped waiting for bytes.
void TfrPlayer::ShowLoading(bool AWaiting) {
  if (!AWaiting || !FFileItem) {
    FLoadingDelay.stop();
    SetLoadingShown(false);
    return;
  }
  if (FLoadingDelay.isActive() || IsLoadingShown()) return;
  FWaitingSince = std::chrono::steady_clock::now();
  FLoadingDelay.start(LoadingDelayMSec);
}

// The delay after the reader began to wait, or after the picture last moved, has passed.
void TfrPlayer::CheckLoading() {
  if (!FStream.IsLoading() || !FFileItem || !Playing()) return;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = std::chrono::steady_clock::now();
  const milliseconds waited = duration_cast<milliseconds>(now - FWaitingSince);
  const milliseconds still = duration_cast<milliseconds>(now - std::max(FLastProgress, FWaitingSince));
  if (LoadingShown(waited, still))
    SetLoadingShown(true);
  else
    FLoadingDelay.start(static_cast<int>(std::max<int64_t>(LoadingDelayMSec - std::min(waited, still).count(), 1)));
}

bool TfrPlayer::LoadingShown(std::chrono::milliseconds AWaited, std::chrono::milliseconds AStill) {
  const std::chrono::milliseconds delay(LoadingDelayMSec);
  return AWaited >= delay && AStill >= delay;
}

// The picture moved: whatever the reader waits for, the viewer is not waiting yet.
void TfrPlayer::NoteProgress() {
  FLastProgress = std::chrono::steady_clock::now();
  if (!IsLoadingShown()) return;
  SetLoadingShown(false);
  if (FStream.IsLoading()) FLoadingDelay.start(LoadingDelayMSec);
}

void TfrPlayer::SetLoadingShown(bool AShown) {
  if (AShown == IsLoadingShown()) return;
  if (AShown) ++FLoadingShows;
  FLoading->setVisible(AShown);
  FView->SetLoading(AShown);
  if (AShown) FLoading->raise();
}

bool TfrPlayer::IsLoadingShown() const { return !FLoading->isHidden(); }

void TfrPlayer::ShowPosition(float APosition) {
  FPosition = APosition;
  if (!FPositionSlider->isSliderDown()) {
    const QSignalBlocker quiet(FPositionSlider);
    FPositionSlider->setValue(static_cast<int>(APosition * PositionSteps));
    FCurrentTime->setText(TimeText(static_cast<int64_t>(static_cast<double>(APosition) * FLength)));
  }
}

void TfrPlayer::ShowLength(int64_t AMilliseconds) {
  FLength = AMilliseconds;
  FTotalTime->setText("/ " + TimeText(AMilliseconds));
}

QString TfrPlayer::TimeText(int64_t AMilliseconds) {
  const int64_t seconds = std::max<int64_t>(AMilliseconds, 0) / 1000;
  return QString::asprintf("%.2d:%.2d:%.2d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                           static_cast<int>(seconds % 60));
}

// ---------------------------------------------------------------------------------------------------------
// The controls that hide while the video plays

bool TfrPlayer::eventFilter(QObject*, QEvent* AEvent) {
  if (AEvent->type() == QEvent::MouseMove || AEvent->type() == QEvent::MouseButtonPress) NoteActivity();
  return false;
}

void TfrPlayer::NoteActivity() {
  FLastActivity = FClock();
  if (FControlsHidden) ShowControls(true);
}

void TfrPlayer::UpdateAutoHide() {
  if (FFileItem && Playing()) {
    FLastActivity = FClock();
    FAutoHideTimer.start();
  } else {
    FAutoHideTimer.stop();
    ShowControls(true);
  }
}

void TfrPlayer::AutoHideTick() {
  const bool active = FClock() - FLastActivity < std::chrono::milliseconds(AutoHideAfterMSec) || FControls->underMouse();
  ShowControls(active);
}

void TfrPlayer::ShowControls(bool AShown) {
  if (AShown == !FControlsHidden) return;
  FControlsHidden = !AShown;
  for (QPropertyAnimation* fade : {FControlsFade, FNameFade}) {
    fade->stop();
    fade->setStartValue(static_cast<QGraphicsOpacityEffect*>(fade->targetObject())->opacity());
    fade->setEndValue(AShown ? 1.0 : 0.0);
    fade->start();
  }
  FView->setCursor(AShown ? Qt::ArrowCursor : Qt::BlankCursor);
}

bool TfrPlayer::AreControlsShown() const { return !FControlsHidden; }

}  // namespace Frames
