// Start-up and shutdown through run_with: the single instance, the lock a child never
// inherits, a timer that cannot start, a close during a start-up box, the review mode's
// blocked commands, and contacts windows started without leaving a zombie.
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>

#include <QApplication>
#include <QListWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include "audio/ringtone.hpp"
#include "platform/os/lock.hpp"
#include "tests/window/fixtures.hpp"
#include "window/voice_desktop.hpp"

namespace {

using namespace voice_desktop;

// A call thread that records what it received until Quit or a closed channel.
struct FakeCalls {
  std::shared_ptr<std::atomic<int>> quits = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  auto starter() {
    return [quits = quits, ended = ended](hl::rt::Receiver<voice_call::Command> commands,
                                          voice_call::ViewHandle view) {
      return std::thread([quits, ended, c = std::move(commands), v = std::move(view)]() mutable {
        {
          std::lock_guard lock(v->mutex);
          v->view.ready = true;
        }
        for (int i = 0; i < 500; ++i) {
          auto got = c.receive_for(std::chrono::milliseconds(20));
          if (got.is_closed()) break;
          if (got.has_value() && std::holds_alternative<voice_call::Command::Quit>(got.value().value)) {
            ++*quits;
            break;
          }
        }
        *ended = true;
      });
    };
  }
};

TEST(Lifecycle, SecondStartOnlySaysAlreadyOpen) {
  window_test::Seat seat;
  auto held = hl::os::NamedLock::try_acquire(text::kLockName);
  ASSERT_TRUE(held && *held);
  auto seams = std::make_shared<window_test::Seams>();
  Services s = window_test::services(seams);
  FakeCalls calls;
  s.start_calls = calls.starter();
  EXPECT_TRUE(run_with({}, s));
  ASSERT_EQ(seams->informed.size(), 1u);
  EXPECT_EQ(seams->informed[0], text::kAlreadyOpen);
  EXPECT_EQ(calls.quits->load(), 0);
  EXPECT_EQ(window_test::calling_window(), nullptr) << "nothing else was opened";
}

TEST(Lifecycle, AChildNeverInheritsTheWindowLock) {
  window_test::Seat seat;
  auto held = hl::os::NamedLock::try_acquire(text::kLockName);
  ASSERT_TRUE(held && *held);
  auto child = hl::os::Child::spawn("/bin/sleep", {"5"});
  ASSERT_TRUE(child);
  held->reset();
  auto again = hl::os::NamedLock::try_acquire(text::kLockName);
  child->kill();
  (void)child->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "the running child kept the lock";
}

TEST(Lifecycle, TimerThatCannotStartShutsDownLikeAClose) {
  window_test::Seat seat;
  auto seams = std::make_shared<window_test::Seams>();
  Services s = window_test::services(seams);
  FakeCalls calls;
  s.start_calls = calls.starter();
  s.start_timer = [](QTimer&) { return false; };
  const hl::Status status = run_with({}, s);
  EXPECT_FALSE(status);
  EXPECT_EQ(calls.quits->load(), 1);
  EXPECT_TRUE(calls.ended->load()) << "the call thread was joined";
  auto again = hl::os::NamedLock::try_acquire(text::kLockName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "the lock was freed";
}

// The control of this id in the shown calling window.
QWidget* control(QWidget* window, std::uint64_t id) {
  return window->findChild<QWidget*>(QStringLiteral("c%1").arg(id));
}

// A call-thread starter that only notes that it was asked.
auto noting_start(bool& started) {
  return [&started](hl::rt::Receiver<voice_call::Command>, voice_call::ViewHandle) {
    started = true;
    return std::thread();
  };
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << bytes;
}

TEST(Lifecycle, StartUpBoxesComeOverTheCompleteWindowAndACloseSkipsTheRest) {
  window_test::Seat seat;
  // A ring.json and a sidetone.json that cannot be parsed: two start-up boxes.
  write_file(seat.root() / "Hearthline" / "Voice" / "ring.json", "{not json");
  write_file(seat.root() / "Hearthline" / "Voice" / "sidetone.json", "{not json");
  auto seams = std::make_shared<window_test::Seams>();
  Services s = window_test::services(seams);
  bool calls_started = false;
  s.start_calls = noting_start(calls_started);
  bool timer_started = false;
  s.start_timer = [&timer_started](QTimer&) { return timer_started = true; };
  bool visible = false, call_enabled = true;
  std::string status_line, volume;
  s.inform = [&](QWidget*, std::string_view text) {
    seams->informed.emplace_back(text);
    QWidget* window = window_test::calling_window();
    visible = window != nullptr;
    if (!window) return;
    // Behind the box the window shows the state start-up built, not its creation state.
    call_enabled = control(window, id::kCall)->isEnabled();
    status_line = brand::value(control(window, id::kStatus));
    volume = brand::value(control(window, id::kRingVolume));
    // The user closes the window while the box is up.
    window->close();
  };
  EXPECT_TRUE(run_with({}, s));
  ASSERT_EQ(seams->informed.size(), 1u) << "no box after the close";
  EXPECT_EQ(seams->informed[0].rfind("Ring settings could not be read.", 0), 0u);
  EXPECT_TRUE(visible);
  EXPECT_FALSE(call_enabled);
  EXPECT_EQ(status_line, text::kCheckingSetup);
  EXPECT_EQ(volume, "70%");
  EXPECT_FALSE(timer_started);
  EXPECT_FALSE(calls_started);
  auto again = hl::os::NamedLock::try_acquire(text::kLockName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

// What a started window shows once its timer has run twice, read before it is closed.
struct Shown {
  std::map<std::uint64_t, std::string> text;
  std::map<std::uint64_t, bool> visible;
  int rows = -1;  // of the contact list
};

Shown start_and_look(const std::vector<std::string>& arguments, Services s) {
  Shown shown;
  s.start_timer = [&shown](QTimer& timer) {
    timer.start(200);
    QTimer::singleShot(450, [&shown] {
      QWidget* window = window_test::calling_window();
      if (!window) return;
      for (std::uint64_t id : {id::kRingVolume, id::kSidetone, id::kSave, id::kContactList, id::kCall}) {
        shown.text[id] = brand::value(control(window, id));
        shown.visible[id] = control(window, id)->isVisibleTo(window);
      }
      shown.rows = static_cast<QListWidget*>(control(window, id::kContactList))->count();
      window->close();
    });
    return true;
  };
  EXPECT_TRUE(run_with(arguments, std::move(s)));
  return shown;
}

TEST(Lifecycle, StartUpTakesTheSavedSettings) {
  struct Case {
    const char* name;
    const char* ring;      // ring.json's bytes, or none
    const char* sidetone;  // sidetone.json's bytes, or none
    bool audio;            // audio.json saved
    std::string volume, level;
    bool setup_first;
    const char* box;  // the start of the one box, or none
  };
  const Case cases[] = {
      {"volume 75", "75", nullptr, true, "70%", "Off", false, nullptr},
      {"unreadable ring.json", "{not json", nullptr, true, "70%", "Off", false,
       "Ring settings could not be read. Choose a ringing output to save a new selection.\n\n"},
      {"sidetone 20", "100", "20", true, "100%", "20%", false, nullptr},
      {"unreadable sidetone.json", "0", "{not json", true, "0%", "Off", false,
       "Sidetone settings could not be read: "},
      {"no audio.json", "30", nullptr, false, "30%", "Off", true, nullptr},
      {"no ring.json", nullptr, nullptr, true, "70%", "Off", true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    window_test::Seat seat;
    const auto voice = seat.root() / "Hearthline" / "Voice";
    if (k.ring) {
      const std::string ring = k.ring[0] == '{' ? std::string(k.ring) : "";
      if (ring.empty()) {
        ASSERT_TRUE(ringtone::save(ringtone::Settings{std::nullopt, static_cast<std::uint8_t>(std::atoi(k.ring))}));
      } else {
        write_file(voice / "ring.json", ring);
      }
    }
    if (k.sidetone) {
      if (k.sidetone[0] == '{') {
        write_file(voice / "sidetone.json", k.sidetone);
      } else {
        ASSERT_TRUE(voice_audio::save_sidetone(static_cast<std::uint8_t>(std::atoi(k.sidetone))));
      }
    }
    if (k.audio) ASSERT_TRUE(voice_audio::save(voice_audio::Selection{{"mic", "Mic"}, {"out", "Out"}}));
    auto seams = std::make_shared<window_test::Seams>();
    Services s = window_test::services(seams);
    FakeCalls calls;  // a worker that is ready at once
    s.start_calls = calls.starter();
    const Shown shown = start_and_look({}, s);
    EXPECT_EQ(shown.text.at(id::kRingVolume), k.volume);
    EXPECT_EQ(shown.text.at(id::kSidetone), k.level);
    EXPECT_EQ(shown.visible.at(id::kSave), k.setup_first) << "the audio page first";
    EXPECT_EQ(shown.visible.at(id::kContactList), !k.setup_first);
    if (k.box) {
      ASSERT_EQ(seams->informed.size(), 1u);
      EXPECT_EQ(seams->informed[0].rfind(k.box, 0), 0u) << seams->informed[0];
    } else {
      EXPECT_TRUE(seams->informed.empty());
    }
  }
}

// The review shows its sample data whatever the stores hold, and reads none of them.
TEST(Lifecycle, ReviewStartsFromSampleDataAndReadsNoStore) {
  for (const char* page : {"main", "audio", "incoming", "other"}) {
    SCOPED_TRACE(page);
    window_test::Seat seat;
    const auto voice = seat.root() / "Hearthline" / "Voice";
    write_file(voice / "ring.json", "{not json");
    write_file(voice / "sidetone.json", "{not json");
    write_file(voice / "contact-names.json", "{not json");
    window_test::Seat::pair({{"install-a", "Ada"}});
    auto seams = std::make_shared<window_test::Seams>();
    Services s = window_test::services(seams);
    bool calls_started = false;
    s.start_calls = noting_start(calls_started);
    const Shown shown = start_and_look({"--visual-review", page}, s);
    EXPECT_TRUE(seams->informed.empty()) << "no store was read, so none failed";
    EXPECT_EQ(seams->device_listings, 0);
    EXPECT_EQ(seams->release_checks, 0);
    EXPECT_FALSE(calls_started);
    EXPECT_EQ(shown.text.at(id::kRingVolume), "100%");
    EXPECT_EQ(shown.text.at(id::kSidetone), "Off");
    EXPECT_EQ(shown.rows, 3) << "the sample contacts, not the stored one";
    EXPECT_EQ(shown.text.at(id::kContactList), "Brevanto");
    const std::string_view p = page;
    EXPECT_EQ(shown.visible.at(id::kSave), p == "audio");
    EXPECT_EQ(shown.visible.at(id::kCall), p == "main" || p == "other");
  }
}

TEST(Lifecycle, NormalCloseSendsQuitAndJoins) {
  window_test::Seat seat;
  auto seams = std::make_shared<window_test::Seams>();
  Services s = window_test::services(seams);
  FakeCalls calls;
  s.start_calls = calls.starter();
  s.start_timer = [](QTimer& timer) {
    timer.start(200);
    QTimer::singleShot(450, [] {
      if (QWidget* window = window_test::calling_window()) window->close();
    });
    return true;
  };
  EXPECT_TRUE(run_with({"voice-ui"}, s));
  EXPECT_EQ(calls.quits->load(), 1);
  EXPECT_TRUE(calls.ended->load());
  EXPECT_EQ(seams->release_checks, 1) << "the silent check at start";
  EXPECT_GE(seams->device_listings, 1);
}

TEST(Lifecycle, ReviewBlocksLiveActions) {
  window_test::Window w(true);
  show_sample_data(w.state, "main");
  w.state.update();
  EXPECT_EQ(w.text_of(id::kRingVolume), "100%");
  EXPECT_EQ(w.text_of(id::kSidetone), "Off");
  EXPECT_EQ(w.text_of(id::kRingOutput), "Speakers (Realtek High Definition Audio)");
  for (std::uint64_t blocked : {id::kCall, id::kRefresh, id::kContactsWindow, id::kTestRing}) {
    w.click(blocked);
    EXPECT_EQ(w.seams->informed.back(), text::kReviewOnly) << blocked;
  }
  EXPECT_TRUE(w.sent().empty());
  EXPECT_TRUE(w.seams->started.empty());
  w.choose(id::kHeadphones, 1);
  EXPECT_FALSE(voice_audio::saved().has_value());
  w.click(id::kAudioSettings);
  w.click(id::kSave);
  EXPECT_EQ(w.state.page(), Page::Main);
  EXPECT_EQ(w.text_of(id::kStatus).rfind("Audio choices saved. ", 0), 0u);
  EXPECT_FALSE(voice_audio::saved().has_value()) << "nothing written";
  EXPECT_FALSE(ringtone::has_saved_settings());
  // Activation re-reads nothing in the review.
  proc(w.state, msg::Activate{true});
  EXPECT_EQ(w.state.contacts.size(), 3u);
}

TEST(Lifecycle, ContactsWindowStartsDetachedAndIsReaped) {
  window_test::Window w;
  w.ready();
  auto seams = w.seams;
  w.state.services.start_self = [seams](const std::vector<std::string>& args) {
    seams->started.push_back(args);
    return hl::os::Child::spawn("/bin/true", {});
  };
  w.click(id::kContactsWindow);
  ASSERT_EQ(seams->started.size(), 1u);
  EXPECT_EQ(seams->started[0], std::vector<std::string>{"contacts-ui"});
  ASSERT_EQ(w.state.children.size(), 1u);
  const pid_t pid = w.state.children[0].pid();
  for (int i = 0; i < 100 && !w.state.children.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.tick();
  }
  EXPECT_TRUE(w.state.children.empty());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "no zombie is left to reap";

  w.state.services.start_self = [](const std::vector<std::string>&) -> hl::Result<hl::os::Child> {
    return hl::Error::other("no such program");
  };
  w.click(id::kContactsWindow);
  EXPECT_EQ(w.seams->informed.back(), "Could not open Contacts.\n\nno such program");
}

}  // namespace
