#include "platform/os/lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/platform/os/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using hl::os::NamedLock;

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }
  os_test::TempFolder dir_;
  os_test::Environment env_;
};

TEST_F(NamedLockTest, ExclusiveUntilReleased) {
  auto first = NamedLock::try_acquire("Local\\HearthlineVoiceWindow");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  auto second = NamedLock::try_acquire("Local\\HearthlineVoiceWindow");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  // Names that map to the same characters stay distinct locks.
  auto similar = NamedLock::try_acquire("Local_HearthlineVoiceWindow");
  ASSERT_TRUE(similar.ok());
  EXPECT_TRUE(similar->has_value());
  first->reset();
  auto again = NamedLock::try_acquire("Local\\HearthlineVoiceWindow");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
}

TEST_F(NamedLockTest, BoundedWait) {
  auto held = NamedLock::try_acquire("store");
  ASSERT_TRUE(held.ok() && held->has_value());
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = NamedLock::acquire("store", 60ms);
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(timed_out->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held->reset();
  });
  auto waited = NamedLock::acquire("store", 5s);
  releaser.join();
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited->has_value());
}

TEST_F(NamedLockTest, DeadHolderFreesTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = NamedLock::try_acquire("contacts-window");
    const char byte = (lock.ok() && lock->has_value()) ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  EXPECT_FALSE(NamedLock::try_acquire("contacts-window")->has_value());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(NamedLock::try_acquire("contacts-window")->has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(NamedLockTest, FallsBackToTheDataFolder) {
  env_.set("XDG_RUNTIME_DIR", std::nullopt);
  env_.set("LOCALAPPDATA", dir_.path().string());
  auto lock = NamedLock::try_acquire("store");
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Hearthline/Locks"));
}

}  // namespace
