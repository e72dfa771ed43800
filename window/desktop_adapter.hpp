// The thin Qt adapter of the calling window: it turns Qt's signals and events into the
// procedure's message records. User choices come from `activated` and the list's row
// changes (every programmatic fill is signal-blocked); the timer ticks every 200 ms.
#pragma once

#include <QObject>
#include <QTimer>

#include "window/desktop_state.hpp"

namespace voice_desktop {

class Adapter : public QObject {
 public:
  explicit Adapter(State& state);
  ~Adapter() override;

  QTimer timer;
  // Called once the procedure has seen the close and the loop should end.
  std::function<void()> on_closed;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void deliver(const Message& message);
  void finish();
  State& state_;
  bool screen_watched_ = false;
};

}  // namespace voice_desktop
