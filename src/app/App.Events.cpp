/*
 * Watches the application object for activate and deactivate events and passes them to the
 * handlers set on the only TAppEvent. Its constructor installs the filter and registers the
 * instance, and its destructor undoes both.
 */
#include "App.Events.h"

#include <QCoreApplication>
#include <QEvent>

#include "Basic.Exceptions.h"

namespace App {

namespace {
// One hook per application: a second would answer the same events twice.
TAppEvent* Installed = nullptr;
}  // namespace

TAppEvent::TAppEvent(QObject* AParent) : QObject(AParent) {
  ZT_ASSERT(Installed == nullptr);
  Installed = this;
  QCoreApplication::instance()->installEventFilter(this);
}

TAppEvent::~TAppEvent() {
  QCoreApplication::instance()->removeEventFilter(this);
  Installed = nullptr;
}

bool TAppEvent::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched != QCoreApplication::instance()) return false;
  // Events for other objects pass through. A handler that returns true consumes the event, while
  // an unset handler lets it go on.
  const TOnEvent* handler = AEvent->type() == QEvent::ApplicationActivate     ? &FOnActivate
                            : AEvent->type() == QEvent::ApplicationDeactivate ? &FOnDeactivate
                                                                              : nullptr;
  return handler && *handler && (*handler)(*this);
}

}  // namespace App
