// The live seams of the calling window.
#include <QTimer>

#include "calls/call_worker.hpp"
#include "startup/update_network.hpp"
#include "window/desktop_state.hpp"

namespace voice_desktop {

Services Services::live() {
  Services s;
  s.inform = [](QWidget* owner, std::string_view text) { brand::alert(owner, text); };
  s.ask = [](QWidget* owner, std::string_view caption, std::string_view text) {
    return brand::ask(owner, caption, text);
  };
  s.now = [] { return Clock::now(); };
  s.start_self = [](const std::vector<std::string>& args) { return hl::os::Child::spawn_self(args); };
  s.devices = [] { return voice_audio::devices(); };
  s.open_release = [](const update_release::Release& release) { return update_network::open(release); };
  s.check_release = [] { return update_network::start(); };
  s.start_calls = [](hl::rt::Receiver<voice_call::Command> commands, voice_call::ViewHandle view) {
    return voice_call::start(std::move(commands), std::move(view));
  };
  s.start_timer = [](QTimer& timer) {
    timer.start(static_cast<int>(kTimerPeriod.count()));
    return timer.isActive();
  };
  return s;
}

}  // namespace voice_desktop
