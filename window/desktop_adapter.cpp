#include "window/desktop_adapter.hpp"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QListWidget>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>

namespace voice_desktop {

namespace {

// The bar's actions as the procedure's scroll requests: its own steps are not used.
ScrollRequest scroll_request(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub: return ScrollRequest::LineUp;
    case QAbstractSlider::SliderSingleStepAdd: return ScrollRequest::LineDown;
    case QAbstractSlider::SliderPageStepSub: return ScrollRequest::PageUp;
    case QAbstractSlider::SliderPageStepAdd: return ScrollRequest::PageDown;
    case QAbstractSlider::SliderMove: return ScrollRequest::Thumb;
    default: return ScrollRequest::Other;
  }
}

}  // namespace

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
  // Emitted before the bar takes its new value: the layout sets the value the procedure
  // chose, and the bar keeps it.
  connect(state_.hwnd.scroll, &QScrollBar::actionTriggered, this, [this](int action) {
    deliver(msg::Scroll{scroll_request(action), state_.hwnd.scroll->sliderPosition()});
  });
  state_.hwnd.scroll->installEventFilter(this);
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
  if (watched == state_.hwnd.scroll && event->type() == QEvent::Wheel) {
    // A notch over the bar scrolls as it does over the page.
    deliver(msg::Wheel{static_cast<QWheelEvent*>(event)->angleDelta().y()});
    return true;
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
