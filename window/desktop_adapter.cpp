#include "window/desktop_adapter.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QListWidget>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>

namespace voice_desktop {

Adapter::Adapter(State& state) : state_(state) {
  timer.setTimerType(Qt::CoarseTimer);
  connect(&timer, &QTimer::timeout, this, [this] { deliver(msg::Timer{}); });
  for (const auto& [control, widget] : state_.controls) {
    const std::uint64_t id = control;
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      connect(button, &QAbstractButton::clicked, this, [this, id] { deliver(msg::Command{id, 0}); });
    } else if (auto* box = qobject_cast<QComboBox*>(widget)) {
      connect(box, &QComboBox::activated, this, [this, id] { deliver(msg::Command{id, 1}); });
      box->setFocusPolicy(Qt::StrongFocus);
      box->installEventFilter(this);
    } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
      connect(list, &QListWidget::currentRowChanged, this,
              [this, id] { deliver(msg::Command{id, 1}); });
    }
  }
  connect(state_.hwnd.scroll, &QScrollBar::valueChanged, this,
          [this](int value) { deliver(msg::Scroll{ScrollRequest::Thumb, value}); });
  state_.hwnd.client->on_paint = [this](QPainter& painter) { deliver(msg::Paint{&painter}); };
  state_.hwnd.client->installEventFilter(this);
  state_.hwnd.frame->installEventFilter(this);
}

Adapter::~Adapter() {
  timer.stop();
  if (state_.hwnd.client != nullptr) state_.hwnd.client->on_paint = nullptr;
}

void Adapter::deliver(const Message& message) { proc(state_, message); }

void Adapter::finish() {
  timer.stop();
  if (on_closed) on_closed();
}

bool Adapter::eventFilter(QObject* watched, QEvent* event) {
  if (auto* box = qobject_cast<QComboBox*>(watched)) {
    // A wheel over a box the user has not focused scrolls the page, not the choice.
    if (event->type() == QEvent::Wheel && !box->hasFocus()) {
      deliver(msg::Wheel{static_cast<QWheelEvent*>(event)->angleDelta().y()});
      return true;
    }
    return false;
  }
  if (watched == state_.hwnd.client) {
    if (event->type() == QEvent::Resize) deliver(msg::Size{});
    if (event->type() == QEvent::Wheel) {
      deliver(msg::Wheel{static_cast<QWheelEvent*>(event)->angleDelta().y()});
      return true;
    }
    return false;
  }
  if (watched == state_.hwnd.frame) {
    switch (event->type()) {
      case QEvent::Close:
        // The procedure sends Quit; the run ends the loop and destroys the window.
        event->ignore();
        deliver(msg::Close{});
        finish();
        return true;
      case QEvent::WindowActivate: deliver(msg::Activate{true}); return false;
      case QEvent::Show:
        if (QWindow* window = state_.hwnd.frame->windowHandle(); window && !screen_watched_) {
          screen_watched_ = true;
          connect(window, &QWindow::screenChanged, this,
                  [this](QScreen*) { deliver(msg::DpiChanged{brand::kBaseDpi}); });
        }
        return false;
      default: return false;
    }
  }
  return false;
}

}  // namespace voice_desktop
