#pragma once
// The hook on the application as a whole: whether any of its windows has become active or has stopped being
// active (the tray menu closes when the application loses the focus).

#include <functional>

#include <QObject>

namespace App {

class TAppEvent : public QObject {
public:
  using TOnEvent = std::function<bool(TAppEvent& ASender)>;

  explicit TAppEvent(QObject* AParent = nullptr);
  ~TAppEvent() override;

  void SetOnActivate(TOnEvent AValue) { FOnActivate = std::move(AValue); }
  void SetOnDeactivate(TOnEvent AValue) { FOnDeactivate = std::move(AValue); }

protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  TOnEvent FOnActivate;
  TOnEvent FOnDeactivate;
};

}  // namespace App
