// Start-up and shutdown through run_with: the single instance, the lock a child never
// inherits, a timer that cannot start, a close during a start-up box, the review mode's
// blocked commands, and contacts windows started without leaving a zombie.
#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include <QApplication>
#include <QTimer>
#include <gtest/gtest.h>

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

TEST(Lifecycle, CloseDuringAStartUpBoxEndsCleanly) {
  window_test::Seat seat;
  // A ring.json that cannot be parsed brings up a box during start-up.
  std::filesystem::create_directories(seat.root() / "Hearthline" / "Voice");
  std::ofstream(seat.root() / "Hearthline" / "Voice" / "ring.json") << "{not json";
  auto seams = std::make_shared<window_test::Seams>();
  Services s = window_test::services(seams);
  FakeCalls calls;
  s.start_calls = calls.starter();
  bool timer_started = false;
  s.start_timer = [&timer_started](QTimer&) { return timer_started = true; };
  s.inform = [seams](QWidget*, std::string_view text) {
    seams->informed.emplace_back(text);
    // The user closes the window while the box is up.
    if (QWidget* window = window_test::calling_window()) window->close();
  };
  EXPECT_TRUE(run_with({}, s));
  ASSERT_FALSE(seams->informed.empty());
  EXPECT_EQ(seams->informed[0].rfind("Ring settings could not be read.", 0), 0u);
  EXPECT_FALSE(timer_started);
  EXPECT_GE(calls.quits->load(), 1);
  EXPECT_TRUE(calls.ended->load());
  auto again = hl::os::NamedLock::try_acquire(text::kLockName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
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
