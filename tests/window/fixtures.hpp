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

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "contacts/pairing.hpp"
#include "platform/crypto/crypto.hpp"

namespace window_test {

inline constexpr const char* kOwnSeat = "install-self";

// A seat of its own: data folder, runtime folder (named locks) and installation
// identifier, so that tests in parallel never share a store or a lock.
class Seat {
 public:
  Seat() {
    root_ = std::filesystem::temp_directory_path() / ("hl-window-" + hl::crypto::uuid_v4());
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    for (const char* name : {"LOCALAPPDATA", "XDG_RUNTIME_DIR"}) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
    }
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    std::filesystem::create_directories(root_ / "Hearthline" / "Beta");
    std::ofstream(root_ / "Hearthline" / "Beta" / "installation-id.txt") << kOwnSeat << "\n";
  }
  ~Seat() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path run() const { return root_ / "run"; }

  // The server's contact list for this seat, as a poll reply hands it over.
  static void pair(const std::vector<std::pair<std::string, std::string>>& contacts) {
    hl::json::Value list = hl::json::Value::array();
    for (const auto& [peer, name] : contacts) list.push_back({{"peer", peer}, {"name", name}});
    (void)pairing::sync(kOwnSeat, hl::json::Value{{"contacts", list}});
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A calling window built as start-up builds it, on the offscreen platform, with a fresh
// data folder and recording seams; no call thread, no loop: tests drive proc directly.
class Window {
 public:
  explicit Window(bool review = false) : seams(std::make_shared<Seams>()) {
    hl::ui::ensure_application();
    state.services = services(seams);
    voice_desktop::create_window(state, review);
    frame.reset(state.hwnd.frame);
    receiver.emplace(voice_desktop::open_channel(state));
    voice_desktop::choices(state.combo(voice_desktop::id::kRingVolume), voice_desktop::volume_items(), 7);
    voice_desktop::choices(state.combo(voice_desktop::id::kSidetone), voice_desktop::sidetone_items(), 0);
    state.hwnd.client->on_paint = [this](QPainter& painter) {
      voice_desktop::proc(state, voice_desktop::msg::Paint{&painter});
    };
    state.hwnd.frame->show();
  }
  ~Window() {
    state.ringer.reset();
    frame.reset();
  }

  // Worker ready and online with two contacts and a complete device choice.
  void ready(bool online = true) {
    {
      std::lock_guard lock(state.view->mutex);
      state.view->view.ready = true;
      state.view->view.online = online;
      state.view->view.status = std::string(voice_call::status::kCallingEnabled);
    }
    Seat::pair({{"install-a", "Ada"}, {"install-b", "Bo"}});
    state.reload_contacts();
    voice_audio::Devices devices{{{"mic-1", "Mic One"}}, {{"out-1", "Out One"}, {"out-2", "Out Two"}}};
    state.fill_devices(devices, voice_audio::Selection{{"mic-1", "Mic One"}, {"out-1", "Out One"}});
  }

  void view(const std::function<void(voice_call::View&)>& change) {
    std::lock_guard lock(state.view->mutex);
    change(state.view->view);
  }
  voice_call::View copy() const { return voice_call::copy(*state.view); }

  void click(std::uint64_t id) { voice_desktop::proc(state, voice_desktop::msg::Command{id, 0}); }
  // A user's choice: the index changes, then the procedure hears of it.
  void choose(std::uint64_t id, int index) {
    QWidget* w = state.h(id);
    if (auto* box = qobject_cast<QComboBox*>(w)) {
      const QSignalBlocker quiet(box);
      box->setCurrentIndex(index);
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
      const QSignalBlocker quiet(list);
      list->setCurrentRow(index);
    }
    voice_desktop::proc(state, voice_desktop::msg::Command{id, 1});
  }
  void tick() { voice_desktop::proc(state, voice_desktop::msg::Timer{}); }
  void type(const std::string& text) {
    qobject_cast<QLineEdit*>(state.h(voice_desktop::id::kNameField))->setText(QString::fromStdString(text));
  }

  std::string text_of(std::uint64_t id) { return brand::value(state.h(id)); }
  bool shown(std::uint64_t id) { return state.h(id)->isVisibleTo(state.hwnd.frame); }
  bool enabled(std::uint64_t id) { return state.h(id)->isEnabled(); }

  // Commands sent so far, in order.
  std::vector<voice_call::Command> sent() {
    std::vector<voice_call::Command> out;
    for (;;) {
      auto got = receiver->try_receive();
      if (!got.has_value()) return out;
      out.push_back(got.take());
    }
  }

  Seat data;
  std::shared_ptr<Seams> seams;
  voice_desktop::State state;
  std::unique_ptr<QWidget> frame;
  std::optional<hl::rt::Receiver<voice_call::Command>> receiver;
};

}  // namespace window_test
