#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "contacts/contact_names.hpp"
#include "contacts/pending_contacts.hpp"
#include "fixtures.hpp"

extern char** environ;

namespace {

using pending_contacts::StoreLock;
using Clock = std::chrono::steady_clock;

// Run in a child process: takes the lock, says so on standard output, then
// holds it until killed.
TEST(StoreLockHolder, HoldUntilKilled) {
  if (std::getenv("HL_TEST_HOLD_STORE_LOCK") == nullptr) GTEST_SKIP() << "helper of the two-process tests";
  auto lock = StoreLock::acquire();
  if (!lock) ::_exit(3);
  ::write(STDOUT_FILENO, "held\n", 5);
  for (;;) ::pause();
}

class OtherProcess {
 public:
  OtherProcess() {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    ::setenv("HL_TEST_HOLD_STORE_LOCK", "1", 1);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=StoreLockHolder.HoldUntilKilled";
    char* argv[] = {self, filter, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, self, &actions, nullptr, argv, environ), 0);
    ::unsetenv("HL_TEST_HOLD_STORE_LOCK");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Wait (bounded) for the child to report that it holds the lock.
    std::string seen;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char c;
    while (Clock::now() < deadline && seen.find("held\n") == std::string::npos && ::read(out[0], &c, 1) == 1) seen += c;
    ::close(out[0]);
    EXPECT_NE(seen.find("held\n"), std::string::npos) << seen;
  }
  // Ends the holder without any release.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~OtherProcess() { kill(); }

 private:
  pid_t pid_ = -1;
};

TEST(StoreLock, ReentrantOnOneThreadExclusiveAcrossThreads) {
  fixtures::Seat seat;
  auto outer = StoreLock::acquire();
  ASSERT_TRUE(outer.ok());
  {
    auto inner = StoreLock::acquire();
    ASSERT_TRUE(inner.ok());
  }
  // The nested release leaves the outer hold: another thread still waits, then gives up.
  std::string other;
  std::chrono::milliseconds waited{};
  std::thread([&] {
    const auto start = Clock::now();
    auto lock = StoreLock::acquire();
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    other = lock.ok() ? "acquired" : lock.error().text();
  }).join();
  EXPECT_EQ(other, "Invitation storage busy; retry");
  EXPECT_GE(waited.count(), 2900);
  EXPECT_LT(waited.count(), 6000);
  { auto moved = std::move(*outer); }
  std::thread([&] { other = StoreLock::acquire().ok() ? "acquired" : "busy"; }).join();
  EXPECT_EQ(other, "acquired");
}

TEST(StoreLock, ALockThatCannotBeOpenedIsBusy) {
  fixtures::Seat seat;
  // The lock folder's place is taken by a file.
  const auto blocked = seat.root() / "not-a-folder";
  fixtures::write_file(blocked, "x");
  ::setenv("XDG_RUNTIME_DIR", blocked.c_str(), 1);
  EXPECT_EQ(StoreLock::acquire().error().text(), "Invitation storage busy; retry");
  EXPECT_EQ(pending_contacts::add("Ann", "c1", 0, "i1").error().text(), "Invitation storage busy; retry");
  EXPECT_EQ(contact_names::set("p1", "Ann").error().text(), "Invitation storage busy; retry");
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Voice"));
}

TEST(StoreLock, AnotherProcessHoldsItThenDies) {
  fixtures::Seat seat;
  OtherProcess holder;
  EXPECT_EQ(contact_names::set("p1", "Ann").error().text(), "Invitation storage busy; retry");
  EXPECT_EQ(pending_contacts::add("Ann", "c1", 0, "i1").error().text(), "Invitation storage busy; retry");
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Voice" / "contact-names.json"));
  // A bad label is refused at once, before the held lock is waited for.
  const auto started = Clock::now();
  EXPECT_EQ(pending_contacts::add("a\x01", "c1", 0, "i1").error().text(), "Enter a new contact name (1–80 characters)");
  EXPECT_EQ(pending_contacts::add("Ann", "", 0, "i1").error().text(), "Enter a new contact name (1–80 characters)");
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
  // Readers take no lock.
  EXPECT_TRUE(pending_contacts::summary().ok());
  holder.kill();
  EXPECT_TRUE(contact_names::set("p1", "Ann").ok());
  EXPECT_TRUE(pending_contacts::add("Ann", "c1", 0, "i1").ok());
}

}  // namespace
