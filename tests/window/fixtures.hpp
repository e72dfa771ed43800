// Seams for calling-window tests: boxes that record their texts and answer as scripted,
// a clock the test moves, a device list the test sets, and no call thread or release
// check unless a test gives one.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "platform/ui/application.hpp"
#include "window/desktop_state.hpp"

namespace window_test {

struct Seams {
  std::vector<std::string> informed;
  std::vector<std::string> asked;
  std::deque<bool> answers;  // answers of ask(); No when none is left
  voice_desktop::Clock::time_point now = voice_desktop::Clock::now();
  voice_desktop::ProbeResult devices = voice_audio::Devices{};
  int device_listings = 0;
  std::vector<std::vector<std::string>> started;
  std::vector<update_release::Release> opened;
  bool browser_opens = true;
  int release_checks = 0;
};

inline voice_desktop::Services services(std::shared_ptr<Seams> seams) {
  voice_desktop::Services s;
  s.inform = [seams](QWidget*, std::string_view text) { seams->informed.emplace_back(text); };
  s.ask = [seams](QWidget*, std::string_view, std::string_view text) {
    seams->asked.emplace_back(text);
    if (seams->answers.empty()) return false;
    const bool yes = seams->answers.front();
    seams->answers.pop_front();
    return yes;
  };
  s.now = [seams] { return seams->now; };
  s.start_self = [seams](const std::vector<std::string>& args) {
    seams->started.push_back(args);
    return hl::os::Child::spawn("/bin/true", {});
  };
  s.devices = [seams] {
    ++seams->device_listings;
    return seams->devices;
  };
  s.open_release = [seams](const update_release::Release& release) {
    seams->opened.push_back(release);
    return seams->browser_opens;
  };
  s.check_release = [seams] {
    ++seams->release_checks;
    auto [sender, receiver] = hl::rt::channel<update_release::Checked>(1);
    (void)sender;
    return std::move(receiver);
  };
  s.start_calls = [](hl::rt::Receiver<voice_call::Command>, voice_call::ViewHandle) {
    return std::thread();
  };
  s.start_timer = [](QTimer& timer) {
    timer.start(static_cast<int>(voice_desktop::kTimerPeriod.count()));
    return true;
  };
  return s;
}

inline QWidget* calling_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String(voice_desktop::text::kClassName.data()) && w->isVisible()) {
      return w;
    }
  }
  return nullptr;
}

}  // namespace window_test
