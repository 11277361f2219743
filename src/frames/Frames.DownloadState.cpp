/*
 * Turns a download's set of engine states into the one state its entry shows, testing them in a
 * fixed order: an error outranks checking, checking outranks completion, and completion outranks
 * pause and activity.
 */
#include "Frames.DownloadState.h"

#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

using namespace Bittorrent;

TDownloadState TDownloadState::Of(TSeedingStates AStates, const std::string& AError) {
  // Nothing runs after a disk error until the user retries, whatever the other states say.
  if (AStates.Contains(ssError)) {
    const QString text = AError.empty() ? Tr("Ошибка") : Tr("Ошибка: %s").replace("%s", VisibleText(AError));
    return {dsError, "error_outline", text};
  }
  if (AStates.Contains(ssChecking)) return {dsChecking, "sync", Tr("Проверка файлов")};
  // A completed download is described by its seeding: paused, active, or neither, which shows it
  // simply as loaded.
  if (AStates.Contains(ssCompleted)) {
    if (AStates.Contains(ssPaused)) return {dsSeedingPaused, "pause", Tr("Раздача приостановлена")};
    if (AStates.Contains(ssActive)) return {dsSeeding, "arrow_upward", Tr("Раздаётся")};
    return {dsComplete, "check", Tr("Загружено")};
  }
  if (AStates.Contains(ssPaused)) return {dsPaused, "pause", Tr("Приостановлено")};
  // Among incomplete downloads, an inactive one waits before metadata is considered, so active
  // without metadata gives dsMetadata and active with it gives dsDownloading.
  if (!AStates.Contains(ssActive)) return {dsWaiting, "schedule", Tr("Ожидание загрузки…")};
  if (!AStates.Contains(ssHaveMetadata)) return {dsMetadata, "download", Tr("Загрузка метаданных")};
  return {dsDownloading, "download", Tr("Загружается")};
}

QString TDownloadState::PauseResumeText() const {
  // An error offers a retry in place of pause or resume.
  if (Kind == dsError) return Tr("Повторить");
  if (Seeds()) return Tr(Paused() ? "Продолжить раздачу" : "Приостановить раздачу");
  return Tr(Paused() ? "Продолжить загрузку" : "Приостановить загрузку");
}

}  // namespace Frames
