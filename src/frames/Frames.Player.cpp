#include "Frames.Player.h"

#include <algorithm>
#include <filesystem>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegion>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Common.Log.h"
#include "Common.TimeUtils.h"
#include "Frames.LoadingIndicator.h"
#include "Frames.Style.h"
#include "Frames.Text.h"
#include "Frames.VideoSurface.h"
#include "language.h"

namespace Frames {

using VLC::TPlayerState;
using VLC::TPlayerStream;
using VLC::TTrackKind;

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
QLabel[styleClass="notice"] { background: rgba(0, 0, 0, 160); color: #ECEDEF; font-size: 14px; padding: 8px 16px;
                              border-radius: 8px; }
)";

// The kinds of subtitle files a release carries beside its video.
constexpr const char* SubtitleExtensions[] = {".srt", ".ass", ".ssa", ".vtt", ".sub"};

std::string LowerAscii(std::string AText) {
  std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return AText;
}

// A subtitle file that belongs to AVideo: beside it or in a "Subs" or "Subtitles" folder, named as the
// video (its name begins with the video's name without extension).
bool IsSubtitleFileOf(const Core::IFile& ACandidate, const std::filesystem::path& AVideo) {
  const std::filesystem::path candidate(ACandidate.GetFullPath());
  const std::string extension = LowerAscii(candidate.extension().string());
  if (std::none_of(std::begin(SubtitleExtensions), std::end(SubtitleExtensions),
                   [&](const char* AKnown) { return extension == AKnown; }))
    return false;
  const std::string folder = LowerAscii(candidate.parent_path().filename().string());
  const bool beside = candidate.parent_path() == AVideo.parent_path();
  const bool inSubs = (folder == "subs" || folder == "subtitles") &&
                      candidate.parent_path().parent_path() == AVideo.parent_path();
  const std::string stem = LowerAscii(AVideo.stem().string());
  return (beside || inSubs) && LowerAscii(candidate.filename().string()).starts_with(stem);
}

// A track as the menus show it: libVLC's "Track 2 - [English]" becomes "Track 2 — eng" in the interface's
// words; a track's own title stays as the release wrote it.
QString TrackTitle(const VLC::TTrack& ATrack, size_t AIndex) {
  std::string name = ATrack.Name;
  if (const size_t bracket = name.rfind(" - ["); bracket != std::string::npos && name.ends_with("]"))
    name.erase(bracket);
  QString title = name.empty() || name.starts_with("Track ") ? Filled(Tr("Дорожка %s"), {QString::number(AIndex + 1)})
                                                              : VisibleText(name);
  if (!ATrack.Language.empty()) title += " — " + VisibleText(ATrack.Language);
  return title;
}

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

// Where a picture of AImage's size stands in a view of AView's size: scaled to fit, keeping its aspect,
// in the middle.
QRect PictureRect(QSize AImage, QSize AView) {
  const QSize size = AImage.scaled(AView, Qt::KeepAspectRatio);
  return {QPoint((AView.width() - size.width()) / 2, (AView.height() - size.height()) / 2), size};
}

// Whether a widget drawn after AWidget (a later sibling of it or of one of its parents, in its window)
// shows over ARect, in the window's coordinates.
bool Covered(const QWidget& AWidget, const QRect& ARect) {
  const QWidget* window = AWidget.window();
  for (const QWidget* widget = &AWidget; widget != window; widget = widget->parentWidget()) {
    const QObjectList& siblings = widget->parentWidget()->children();
    for (qsizetype i = siblings.indexOf(widget) + 1; i < siblings.size(); ++i) {
      const auto* sibling = qobject_cast<const QWidget*>(siblings[i]);
      if (sibling && !sibling->isWindow() && sibling->isVisible() &&
          QRect(sibling->mapTo(window, QPoint(0, 0)), sibling->size()).intersects(ARect))
        return true;
    }
  }
  return false;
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
    if (AValue == FShowIdle) return;
    FShowIdle = AValue;
    update();
  }
  bool Idle() const { return FShowIdle; }
  // The loading indicator alone stands in the middle while it shows.
  void SetLoading(bool AValue) {
    FLoading = AValue;
    update();
  }

protected:
  // A frame covers its rect: only the bars beside it are filled, so that each frame is written once.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!FShowIdle && !FImage.isNull()) {
      const QRect target = PictureRect(FImage.size(), size());
      for (const QRect& bar : QRegion(rect()).subtracted(target)) painter.fillRect(bar, Qt::black);
      if (target.size() == FImage.size()) {
        painter.drawImage(target.topLeft(), FImage);
        return;
      }
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(target, FImage);
      return;
    }
    painter.fillRect(rect(), Qt::black);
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
  void SetRanges(const std::vector<std::pair<double, double>>& ARanges) {
    if (ARanges == FRanges) return;
    FRanges = ARanges;
    update();
  }

protected:
  // The downloaded parts lie under the track, whose own colour is translucent; the played part covers them.
  void paintEvent(QPaintEvent* AEvent) override {
    if (!FRanges.empty()) {
      QStyleOptionSlider option;
      initStyleOption(&option);
      const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(236, 237, 239, 110));
      for (const auto& [from, to] : FRanges) {
        const double left = groove.left() + from * groove.width(), right = groove.left() + to * groove.width();
        painter.drawRoundedRect(QRectF(left, groove.center().y() - 1.5, std::max(right - left, 1.0), 4), 2, 2);
      }
    }
    QSlider::paintEvent(AEvent);
  }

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
  std::vector<std::pair<double, double>> FRanges;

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
    // On an X server the frames go to the screen from shared memory while nothing is drawn over them.
    if (QGuiApplication::platformName() == "xcb") FSurface = TVideoSurface::Open(qEnvironmentVariable("DISPLAY").toStdString());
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
  FRefreshTimer.setInterval(RefreshMSec);
  connect(&FRefreshTimer, &QTimer::timeout, this, [this] { Refresh(); });
  FNoticeTimer.setSingleShot(true);
  connect(&FNoticeTimer, &QTimer::timeout, FNotice, &QWidget::hide);
  Switched(nullptr);
  Retranslate();
  // The overlays of the picture (the bars, the indicators, the notices) stop the frames going straight to
  // the window as they show, and let them again as they hide.
  for (QObject* child : children())
    if (child->isWidgetType() && child != FView && child != FControls) child->installEventFilter(this);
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
  actNextAudio = action([this] { CycleTrack(TTrackKind::Audio); });
  actNextSubtitle = action([this] { CycleTrack(TTrackKind::Subtitle); });
  actSubtitlesEarlier = action([this] { MoveSubtitles(-SubtitleDelayStep); });
  actSubtitlesLater = action([this] { MoveSubtitles(SubtitleDelayStep); });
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
      {"PgUp", actPrevFile, false},         {"PgDown", actNextFile, false},
      {"B", actNextAudio, false},           {"V", actNextSubtitle, false},
      {"G", actSubtitlesEarlier, false},    {"H", actSubtitlesLater, false}};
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
  FAudioButton = IconButton("audiotrack", FControls);
  FSubtitleButton = IconButton("subtitles", FControls);
  for (const TTrackKind kind : {TTrackKind::Audio, TTrackKind::Subtitle}) {
    QPushButton* button = &TrackButton(kind);
    auto* menu = new QMenu(this);
    menu->setProperty("checkable", true);
    (kind == TTrackKind::Audio ? FAudioMenu : FSubtitleMenu) = menu;
    connect(button, &QPushButton::clicked, this, [this, kind, button] {
      NoteActivity();
      QMenu& shown = TrackMenu(kind);
      shown.popup(button->mapToGlobal(QPoint(0, -shown.sizeHint().height())));
    });
  }
  for (QWidget* widget : {static_cast<QWidget*>(FPlayButton), static_cast<QWidget*>(FPrevButton),
                          static_cast<QWidget*>(FNextButton)})
    row->addWidget(widget);
  row->addSpacing(8);
  row->addWidget(FCurrentTime);
  row->addWidget(FTotalTime);
  row->addStretch(1);
  row->addWidget(FAudioButton);
  row->addWidget(FSubtitleButton);
  row->addSpacing(8);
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
    // Faded out, the bars leave the page: each frame of the video under them would paint them again.
    connect(fade, &QPropertyAnimation::finished, faded, [this, faded] {
      if (FControlsHidden) faded->hide();
      UpdateSurface();
    });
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
  FLoading->resize(TLoadingIndicator::FiguresWidth, TLoadingIndicator::ArcMargin * 2 + TLoadingIndicator::Diameter +
                                                        TLoadingIndicator::FiguresHeight);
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

  // What a key changed (the subtitle delay, a track), for a moment near the top of the picture.
  FNotice = new QLabel(this);
  SetStyleClass(FNotice, "notice");
  FNotice->setTextFormat(Qt::PlainText);
  FNotice->setAttribute(Qt::WA_TransparentForMouseEvents);
  FNotice->hide();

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
  if (FSurface) {
    FPlayer->SetFrameAllocator([surface = FSurface](size_t ASize) { return surface->Allocate(ASize); });
    // A frame put while the page stopped the surface may lie over what is now drawn there; a frame the
    // server refused leaves the page to paint the frames.
    FPlayer->OnPresent = [this, post, surface = FSurface](const VLC::TDrawnFrame& AFrame) {
      const TVideoSurface::TPut put = surface->Put(AFrame);
      if (put == TVideoSurface::TPut::Refused || (put == TVideoSurface::TPut::Drawn && !surface->Targeted()))
        post([this] { RepaintUnderSurface(); });
    };
  }
  FPlayer->OnDisplayFrame = [this, post](VLC::TVLCPlayer&, uint32_t, uint32_t) {
    if (!FFrameQueued.exchange(true)) post([this] {
        FFrameQueued = false;
        ShowFrame();
      });
  };
  FPlayer->OnTracksChanged = [this, post](VLC::TVLCPlayer&) { post([this] { RefreshTracks(); }); };
  FPlayer->OnPlaying = [this, post](VLC::TVLCPlayer&) {
    post([this] {
      FState = TPlayerState::Playing;
      ContinueWhereStopped();
      if (FSubtitleDelay != 0) Queue([this, delay = FSubtitleDelay] { FPlayer->SetSubtitleDelay(delay); });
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
    post([this, ALength] {
      ShowLength(ALength);
      FPositionKnown = ALength > 0 && !FSwitchPending;
      ContinueWhereStopped();
    });
  };
  FPlayer->OnPositionChanged = [this, post](VLC::TVLCPlayer&, float APosition) {
    post([this, APosition] {
      if (FState == TPlayerState::Ended) return;
      if (APosition != FPosition) NoteProgress();
      ShowPosition(APosition);
      if (std::chrono::steady_clock::now() - FPositionKept >= std::chrono::milliseconds(KeepPositionMSec)) KeepPosition();
    });
  };
}

void TfrPlayer::Retranslate() {
  FCancelSwitch->setText(Tr("Отмена"));
  FAudioButton->setToolTip(Tr("Аудио"));
  FSubtitleButton->setToolTip(Tr("Субтитры"));
  FUnavailableLabel->setText(Tr(UnavailableText));
}

void TfrPlayer::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

void TfrPlayer::resizeEvent(QResizeEvent*) {
  LayOut();
  PlaceSubtitles();
  UpdateSurface();
}

void TfrPlayer::moveEvent(QMoveEvent*) { UpdateSurface(); }
void TfrPlayer::showEvent(QShowEvent*) { UpdateSurface(); }
void TfrPlayer::hideEvent(QHideEvent*) { UpdateSurface(); }

void TfrPlayer::LayOut() {
  FView->setGeometry(rect());
  FControls->setGeometry(0, height() - ControlsHeight, width(), ControlsHeight);
  const QString name = FFileName->property("name").toString();
  SetOutsideText(*FFileName, FFileName->fontMetrics().elidedText(name, Qt::ElideMiddle, width() - 48));
  FNamePanel->setGeometry(0, 0, width(), NamePanelHeight);
  FFileName->setGeometry(24, 16, width() - 48, 24);
  const QPoint centre = rect().center();
  // The arc in the middle of the page, the figures under it.
  FLoading->move(centre - QPoint(FLoading->width() / 2, TLoadingIndicator::ArcMargin + TLoadingIndicator::Diameter / 2));
  FPulse->move(centre - QPoint(TPulse::Side / 2, TPulse::Side / 2));
  const QSize card(std::min(360, width() - 48), FCountdown->sizeHint().height());
  FCountdown->setGeometry(QRect(centre - QPoint(card.width() / 2, card.height() / 2), card));
  SetOutsideText(*FNextName, FNextName->fontMetrics().elidedText(FNextName->property("name").toString(), Qt::ElideMiddle,
                                                         card.width() - 48));
  FNotice->adjustSize();
  FNotice->move((width() - FNotice->width()) / 2, NamePanelHeight + 8);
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

// The user's picks of tracks carry over to another file of the same download only.
void TfrPlayer::SetFileItem(const Core::IFilePtr& AFile, const Core::IDownloadPtr& ADownload) {
  if (!ADownload || ADownload != FDownload) {
    FAudio.Carried.reset();
    FSubtitles.Carried.reset();
  }
  FDownload = ADownload;
  Request(AFile, false);
}

void TfrPlayer::PlaySibling(bool ANext) {
  const Core::IFilePtr sibling =
      ANext ? TPlayerStream::NextPlayable(FFileItem) : TPlayerStream::PrevPlayable(FFileItem);
  if (sibling) Request(sibling, true);
}

// The page counts the file as its own at once (deleting its download closes it even before it plays);
// the switch itself runs on the worker.
void TfrPlayer::Request(const Core::IFilePtr& AFile, bool ANormalPriority) {
  KeepPosition();
  // From here on what the page keeps is AFile's, and the old media's last events keep nothing.
  FSwitchPending = true;
  FFileItem = AFile;
  FPositionKnown = false;
  const std::optional<Core::TPlayPosition> kept = AFile ? AFile->GetPlayPosition() : std::nullopt;
  FResumeTime = AFile ? Core::ResumeTime(kept, AFile->GetFileSize()) : 0;
  FSubtitleDelay = kept && kept->FileSize == AFile->GetFileSize() ? kept->SubtitleDelay : 0;
  for (TTrackState* state : {&FAudio, &FSubtitles}) {
    state->Tracks.clear();
    state->Current = -1;
    state->ChosenByUser = false;
    state->Commanded = false;
  }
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
  FSwitchPending = false;
  FStream.SetPlaying(AFile != nullptr);
  FState = AFile ? TPlayerState::Opening : TPlayerState::Nothing;
  FFramesBeforeFile = FFramesShown;
  FFileName->setProperty("name", FileName(AFile));
  FAudioButton->setEnabled(AFile != nullptr);
  FSubtitleButton->setEnabled(AFile != nullptr);
  FNoticeTimer.stop();
  FNotice->hide();
  FLoadedRanges.clear();
  FPositionSlider->SetRanges({});
  FLoading->SetFigures({});
  FindSubtitleFiles(AFile);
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
  UpdateSurface();
  FFrame.reset();
  FView->SetIdle(true);
  ShowPlayingImage(AFile != nullptr);
  HideCountdown();
  ShowMessage({});
  ShowLoading(FStream.IsLoading());
  FUnavailableLabel->setVisible(!FPlayer);
  LayOut();
  UpdateTimers();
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
    KeepPosition();
  } else {
    FPlayer->Resume();
    playing = true;
  }
  FStream.SetPlaying(playing);
  ShowLoading(playing && FStream.IsLoading());  // a paused video waits for nobody
  FPulse->Play(playing);
  UpdateTimers();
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

// The image the page paints is libVLC's frame itself, held until the next one takes its place: no copy.
void TfrPlayer::ShowFrame() {
  if (!Playing() || !FPlayer) return;
  std::shared_ptr<const VLC::TDrawnFrame> frame = FPlayer->TakeFrame();
  if (!frame || frame == FFrame || frame->Width == 0 || frame->Height == 0 || !frame->Memory ||
      frame->Memory->Size() < static_cast<size_t>(frame->Width) * 4 * frame->Height)
    return;
  const bool resized = FImage.width() != static_cast<int>(frame->Width) || FImage.height() != static_cast<int>(frame->Height);
  FImage = QImage(frame->Pixels(), static_cast<int>(frame->Width), static_cast<int>(frame->Height),
                  static_cast<qsizetype>(frame->Width) * 4, QImage::Format_RGB32);
  FFrame = std::move(frame);
  if (resized) PlaceSubtitles();
  ++FFramesShown;
  NoteProgress();
  FView->SetIdle(false);
  // Widgets outside the page may have come over the picture since the last frame.
  UpdateSurface();
  if (!FDirect) FView->update();
}

// The frames go straight to the window while the picture shows at its own size and nothing is drawn over
// it (the controls, the name, any overlay of the page or of the window); else the view paints them. When
// they stop, the view paints the picture and what lies over it at once.
void TfrPlayer::UpdateSurface() {
  if (!FSurface) return;
  QWidget* top = window();
  const QRect picture = FImage.isNull() ? QRect() : PictureRect(FImage.size(), FView->size());
  const QRect target(FView->mapTo(top, picture.topLeft()), picture.size());
  const auto window = static_cast<uint32_t>(top->winId());
  const bool direct = !FView->Idle() && FFrame && FSurface->Shares(*FFrame) && !FSurface->Refused(window) &&
                      !picture.isEmpty() && picture.size() == FImage.size() && isVisible() && !top->isMinimized() &&
                      top->devicePixelRatioF() == 1.0 && !Covered(*FView, target);
  if (direct && (!FDirect || target != FDirectRect)) FSurface->Target(window, target.x(), target.y());
  if (!direct && FDirect) {
    FSurface->Stop();
    top->update(FDirectRect);
  }
  FDirect = direct;
  if (direct) FDirectRect = target;
}

void TfrPlayer::RepaintUnderSurface() {
  UpdateSurface();
  if (!FDirect) window()->update(FDirectRect);
}

void TfrPlayer::ShowPlayingImage(bool APlaying) { FPlayButton->setText(APlaying ? "pause" : "play_arrow"); }

// The end of the file, or libVLC's error: a file it cannot play says so before the next one is offered.
// After a failed read the file is stopped and nothing else is offered: its download has failed as well.
void TfrPlayer::EndReached() {
  if (FState != TPlayerState::Error) FState = TPlayerState::Ended;
  KeepPosition();
  FStream.SetPlaying(false);
  ShowPosition(0);
  UpdateTimers();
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
  UpdateTimers();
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

bool TfrPlayer::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::MouseMove || AEvent->type() == QEvent::MouseButtonPress) NoteActivity();
  if ((AEvent->type() == QEvent::Show || AEvent->type() == QEvent::Hide) && AWatched != FView) UpdateSurface();
  return false;
}

void TfrPlayer::NoteActivity() {
  FLastActivity = FClock();
  if (FControlsHidden) ShowControls(true);
}

// The page's timers run while a file plays: a paused, ended or empty page costs nothing (the downloaded
// ranges and the loading figures are read again once it plays).
void TfrPlayer::UpdateTimers() {
  if (FFileItem && Playing())
    FRefreshTimer.start();
  else
    FRefreshTimer.stop();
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
    if (AShown) static_cast<QWidget*>(fade->targetObject()->parent())->show();
    fade->setStartValue(static_cast<QGraphicsOpacityEffect*>(fade->targetObject())->opacity());
    fade->setEndValue(AShown ? 1.0 : 0.0);
    fade->start();
  }
  FView->setCursor(AShown ? Qt::ArrowCursor : Qt::BlankCursor);
  PlaceSubtitles();
}

bool TfrPlayer::AreControlsShown() const { return !FControlsHidden; }

// libVLC draws subtitles near the bottom of the picture: while the control bar covers that part, they are
// lifted above the bar, in pixels of the frames.
void TfrPlayer::PlaceSubtitles() {
  int32_t margin = 0;
  if (!FControlsHidden && !FImage.isNull()) {
    const QRect picture = PictureRect(FImage.size(), FView->size());
    const int covered = picture.y() + picture.height() - (height() - ControlsHeight);
    if (covered > 0 && picture.height() > 0)
      margin = static_cast<int32_t>((static_cast<int64_t>(covered) * FImage.height() + picture.height() - 1) / picture.height());
  }
  if (!FPlayer || margin == FSubtitleMargin) return;
  FSubtitleMargin = margin;
  Queue([this, margin] { FPlayer->SetSubtitleMargin(margin); });
}

// ---------------------------------------------------------------------------------------------------------
// Tracks

std::vector<std::string> TfrPlayer::PreferredLanguages(TTrackKind AKind) const {
  const char* key = AKind == TTrackKind::Audio ? "PreferredAudioLanguages" : "PreferredSubtitleLanguages";
  std::string languages;
  if (FSettings) {
    const Core::TSettingValue value = FSettings->GetValue(key);
    if (const auto* text = std::get_if<std::string>(&value)) languages = *text;
  }
  if (languages.empty() && AKind == TTrackKind::Audio) languages = VLC::DefaultAudioLanguages(Core::GetLanguage());
  return VLC::ParseLanguages(languages);
}

QPushButton& TfrPlayer::TrackButton(TTrackKind AKind) const {
  return AKind == TTrackKind::Audio ? *FAudioButton : *FSubtitleButton;
}

// libVLC's lists are read on the worker (they take its locks); the page learns them on the UI thread.
void TfrPlayer::RefreshTracks() {
  if (!FPlayer || !FFileItem || FTracksQueued.exchange(true)) return;
  Queue([this, file = FFileItem] {
    FTracksQueued = false;
    std::vector<VLC::TTrack> audio = FPlayer->GetTracks(TTrackKind::Audio);
    std::vector<VLC::TTrack> subtitles = FPlayer->GetTracks(TTrackKind::Subtitle);
    const int32_t audioCurrent = FPlayer->GetTrack(TTrackKind::Audio);
    const int32_t subtitleCurrent = FPlayer->GetTrack(TTrackKind::Subtitle);
    QMetaObject::invokeMethod(this, [=, this, audio = std::move(audio), subtitles = std::move(subtitles)]() mutable {
      TracksKnown(file, std::move(audio), audioCurrent, std::move(subtitles), subtitleCurrent);
    }, Qt::QueuedConnection);
  });
}

// Until the user picks a track of a kind on this file, the page picks it: by the user's pick on the
// previous file of the download, else by the preferred languages. libVLC's selection counts only until the
// page sets one.
void TfrPlayer::TracksKnown(const Core::IFilePtr& AFile, std::vector<VLC::TTrack> AAudio, int32_t AAudioCurrent,
                            std::vector<VLC::TTrack> ASubtitles, int32_t ASubtitleCurrent) {
  if (AFile != FFileItem) return;
  // Subtitle files come after the file's own tracks, in the order they were added: their names told
  // their languages.
  for (const TAddedSubtitles& added : FAddedSubtitles)
    if (added.Index < ASubtitles.size() && ASubtitles[added.Index].Language.empty()) ASubtitles[added.Index].Language = added.Language;
  FAudio.Tracks = std::move(AAudio);
  if (!FAudio.Commanded) FAudio.Current = AAudioCurrent;
  FSubtitles.Tracks = std::move(ASubtitles);
  if (!FSubtitles.Commanded) FSubtitles.Current = ASubtitleCurrent;
  for (TAddedSubtitles& added : FAddedSubtitles)
    if (added.Select && added.Index < FSubtitles.Tracks.size()) {
      added.Select = false;
      ChooseTrack(TTrackKind::Subtitle, FSubtitles.Tracks[added.Index].Id);
    }
  for (const TTrackKind kind : {TTrackKind::Audio, TTrackKind::Subtitle}) {
    TTrackState& state = State(kind);
    if (state.ChosenByUser) continue;
    const std::optional<int32_t> pick = VLC::PickTrack(kind, state.Tracks, state.Carried, PreferredLanguages(kind));
    if (pick && *pick != state.Current) SelectTrack(kind, *pick);
  }
}

void TfrPlayer::SelectTrack(TTrackKind AKind, int32_t AId) {
  State(AKind).Current = AId;
  State(AKind).Commanded = true;
  Queue([this, AKind, AId] { FPlayer->SetTrack(AKind, AId); });
}

void TfrPlayer::ChooseTrack(TTrackKind AKind, int32_t AId) {
  if (!FFileItem || !FPlayer) return;
  TTrackState& state = State(AKind);
  state.ChosenByUser = true;
  state.Carried = VLC::ChoiceOf(state.Tracks, AId);
  SelectTrack(AKind, AId);
  const auto track = std::find_if(state.Tracks.begin(), state.Tracks.end(), [AId](const VLC::TTrack& ATrack) {
    return ATrack.Id == AId;
  });
  const QString title = track == state.Tracks.end() ? Tr("Выключены")
                                                    : TrackTitle(*track, static_cast<size_t>(track - state.Tracks.begin()));
  ShowNotice(Filled(AKind == TTrackKind::Audio ? Tr("Аудио: %s") : Tr("Субтитры: %s"), {title}));
}

void TfrPlayer::CycleTrack(TTrackKind AKind) {
  const TTrackState& state = State(AKind);
  if (!FFileItem || (AKind == TTrackKind::Audio && state.Tracks.empty())) return;
  ChooseTrack(AKind, VLC::NextTrack(AKind, state.Tracks, state.Current));
}

QMenu& TfrPlayer::TrackMenu(TTrackKind AKind) {
  FillTrackMenu(AKind);
  return AKind == TTrackKind::Audio ? *FAudioMenu : *FSubtitleMenu;
}

void TfrPlayer::FillTrackMenu(TTrackKind AKind) {
  QMenu& menu = AKind == TTrackKind::Audio ? *FAudioMenu : *FSubtitleMenu;
  menu.clear();
  const TTrackState& state = State(AKind);
  auto* group = new QActionGroup(&menu);
  const auto add = [&](const QString& ATitle, int32_t AId) {
    QAction* item = menu.addAction(ATitle, this, [this, AKind, AId] { ChooseTrack(AKind, AId); });
    item->setCheckable(true);
    item->setChecked(AId == state.Current);
    group->addAction(item);
  };
  if (AKind == TTrackKind::Subtitle) add(Tr("Выключены"), -1);
  for (size_t i = 0; i < state.Tracks.size(); ++i) add(TrackTitle(state.Tracks[i], i), state.Tracks[i].Id);
  if (AKind == TTrackKind::Audio && state.Tracks.empty()) menu.addAction(Tr("Нет звуковых дорожек"))->setEnabled(false);
  if (AKind == TTrackKind::Subtitle) {
    menu.addSeparator();
    menu.addAction(Tr("Загрузить субтитры…"), this, [this] { LoadSubtitleFile(); })->setEnabled(FFileItem != nullptr);
  }
}

// The desktop's own file dialog, not modal to the player: playback goes on while the user looks.
void TfrPlayer::LoadSubtitleFile() {
  auto* dialog = new QFileDialog(this, Tr("Загрузить субтитры"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setNameFilter(Tr("Субтитры") + " (*.srt *.ass *.ssa *.vtt *.sub)");
  connect(dialog, &QFileDialog::fileSelected, this, [this, file = FFileItem](const QString& APath) {
    if (file != FFileItem || APath.isEmpty()) return;
    FSubtitles.ChosenByUser = true;
    AddSubtitleFile(APath.toStdString(), true);
  });
  dialog->open();
}

// On the worker: the file joins the media's subtitles after the ones already there.
void TfrPlayer::AddSubtitleFile(const std::string& APath, bool ASelect) {
  Queue([this, APath, ASelect, file = FFileItem] {
    const size_t before = FPlayer->GetTracks(TTrackKind::Subtitle).size();
    if (!FPlayer->AddSubtitleFile(APath, false)) return;
    const std::optional<std::string> language = VLC::LanguageOfFileName(std::filesystem::path(APath).filename().string());
    QMetaObject::invokeMethod(this, [this, file, before, language, ASelect] {
      if (file != FFileItem) return;
      FAddedSubtitles.push_back({before, language.value_or(std::string()), ASelect});
      RefreshTracks();
    }, Qt::QueuedConnection);
  });
}

void TfrPlayer::MoveSubtitles(int64_t AMilliseconds) {
  if (!FFileItem || !FPlayer) return;
  FSubtitleDelay += AMilliseconds;
  Queue([this, delay = FSubtitleDelay] { FPlayer->SetSubtitleDelay(delay); });
  ShowNotice(Filled(Tr("Задержка субтитров: %s мс"), {QString::number(FSubtitleDelay)}));
  KeepPosition();
}

void TfrPlayer::ShowNotice(const QString& AText) {
  FNotice->setText(AText);
  FNotice->show();
  FNotice->raise();
  LayOut();
  FNoticeTimer.start(NoticeMSec);
}

QString TfrPlayer::NoticeText() const { return FNotice->isHidden() ? QString() : FNotice->text(); }

// ---------------------------------------------------------------------------------------------------------
// Where the user stopped, and what is downloaded

// Kept with the download: the position once libVLC knows the length (and the file has moved to where it
// continues), and the subtitle delay always. A kept position of a file that changed since is dropped.
void TfrPlayer::KeepPosition() {
  if (!FFileItem || FSwitchPending) return;
  FPositionKept = std::chrono::steady_clock::now();
  const uint64_t size = FFileItem->GetFileSize();
  Core::TPlayPosition kept = FFileItem->GetPlayPosition().value_or(Core::TPlayPosition{});
  if (kept.FileSize != size) kept = Core::TPlayPosition{size, 0, 0, 0};
  if (FPositionKnown && FResumeTime == 0) {
    kept.Length = FLength;
    kept.Time = FState == TPlayerState::Ended ? FLength : static_cast<int64_t>(static_cast<double>(FPosition) * FLength);
  }
  kept.SubtitleDelay = FSubtitleDelay;
  FFileItem->SetPlayPosition(kept);
}

// Once the file plays and its length is known, it moves to where the user stopped last time.
void TfrPlayer::ContinueWhereStopped() {
  if (FSwitchPending || FResumeTime <= 0 || FLength <= 0 || FState != TPlayerState::Playing) return;
  const float position = std::clamp(static_cast<float>(static_cast<double>(FResumeTime) / FLength), 0.0f, 1.0f);
  FResumeTime = 0;
  SeekTo(position);
}

std::vector<std::pair<double, double>> TfrPlayer::ReadLoadedRanges(const Core::IFile& AFile, int AParts) {
  std::vector<std::pair<double, double>> ranges;
  const auto size = static_cast<int64_t>(AFile.GetFileSize());
  if (size <= 0 || AParts <= 0) return ranges;
  for (int part = 0; part < AParts; ++part) {
    const int64_t from = size * part / AParts, to = size * (part + 1) / AParts;
    if (to <= from || !AFile.IsLoaded(from, to - from)) continue;
    const double start = static_cast<double>(from) / size, end = static_cast<double>(to) / size;
    if (!ranges.empty() && ranges.back().second == start)
      ranges.back().second = end;
    else
      ranges.emplace_back(start, end);
  }
  return ranges;
}

const std::vector<std::pair<double, double>>& TfrPlayer::LoadedRanges() const { return FLoadedRanges; }

QString TfrPlayer::LoadingFigures() const { return FLoading->Figures(); }

// The subtitle files that belong to the video: fetched first (they are small) and added once present.
void TfrPlayer::FindSubtitleFiles(const Core::IFilePtr& AFile) {
  FSubtitleFiles.clear();
  FSubtitleFilesAdded.clear();
  FAddedSubtitles.clear();
  if (!AFile) return;
  const std::filesystem::path video(AFile->GetFullPath());
  for (const bool next : {false, true})
    for (Core::IFilePtr other = next ? AFile->GetNextSibling() : AFile->GetPrevSibling(); other;
         other = next ? other->GetNextSibling() : other->GetPrevSibling())
      if (IsSubtitleFileOf(*other, video)) FSubtitleFiles.push_back(other);
  if (FSubtitleFiles.empty()) return;
  Queue([files = FSubtitleFiles] {
    for (const Core::IFilePtr& file : files)
      if (file->GetPriority() != Bittorrent::fpSkip) file->SetPriority(Bittorrent::fpImmediate);
  });
}

// On the worker: what is downloaded, the download's figures, and the subtitle files now present.
void TfrPlayer::Refresh() {
  if (!FFileItem || !FPlayer || FRefreshQueued.exchange(true)) return;
  std::vector<Core::IFilePtr> pending;
  for (const Core::IFilePtr& file : FSubtitleFiles)
    if (std::find(FSubtitleFilesAdded.begin(), FSubtitleFilesAdded.end(), file) == FSubtitleFilesAdded.end())
      pending.push_back(file);
  const bool playing = FState == TPlayerState::Playing || FState == TPlayerState::Paused;
  Queue([this, file = FFileItem, download = FDownload, pending, playing] {
    FRefreshQueued = false;
    auto ranges = ReadLoadedRanges(*file, RangeParts);
    const float speed = download ? download->DownloadSpeed() : 0;
    const int32_t peers = download ? download->SeedersCount() + download->LeechersCount() : -1;
    std::vector<Core::IFilePtr> present;
    if (playing)
      for (const Core::IFilePtr& subtitles : pending)
        if (subtitles->IsLoaded(0, static_cast<int64_t>(subtitles->GetFileSize()))) present.push_back(subtitles);
    QMetaObject::invokeMethod(this, [=, this, ranges = std::move(ranges)] {
      if (file != FFileItem) return;
      FLoadedRanges = ranges;
      FPositionSlider->SetRanges(FLoadedRanges);
      FLoading->SetFigures(peers < 0 ? QString()
                                     : Filled(Tr("%s · пиров: %s"), {QString::fromStdString(Common::FormatSpeed(speed)),
                                                                      QString::number(peers)}));
      for (const Core::IFilePtr& subtitles : present) {
        FSubtitleFilesAdded.push_back(subtitles);
        AddSubtitleFile(subtitles->GetFullPath(), false);
      }
    }, Qt::QueuedConnection);
  });
}

}  // namespace Frames
