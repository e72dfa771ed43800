#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/os/thread_wait.hpp"

namespace {

using namespace std::chrono_literals;
using hl::os::BoundedThread;
using Clock = std::chrono::steady_clock;

// A gate the thread waits at, opened by the test (bounded on both sides).
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void pass() {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST(BoundedThread, ThreadThatEndsInTimeIsJoined) {
  std::atomic<bool> ran{false};
  BoundedThread t([&] { ran = true; });
  EXPECT_TRUE(t.wait_or_leave(5s));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(t.finished());
  EXPECT_TRUE(t.wait_or_leave(0ms)) << "asking again is harmless";
}

TEST(BoundedThread, StuckThreadIsLeftAfterTheLimitAndTellsWhenItEnds) {
  auto gate = std::make_shared<Gate>();
  auto t = std::make_unique<BoundedThread>([gate] { gate->pass(); });
  auto hooked = std::make_shared<Gate>();
  t->on_finished([hooked] { hooked->release(); });
  const auto started = Clock::now();
  EXPECT_FALSE(t->wait_or_leave(50ms));
  EXPECT_GE(Clock::now() - started, 50ms);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(t->finished());
  t.reset();  // the owner goes; the thread keeps what it uses
  gate->release();
  hooked->pass();
  EXPECT_TRUE(hooked->open) << "the hook ran once the function returned";
}

TEST(BoundedThread, HookAfterTheEndRunsAtOnceAndTheThreadCanLeaveItself) {
  BoundedThread done([] {});
  ASSERT_TRUE(done.wait_or_leave(5s));
  bool called = false;
  done.on_finished([&] { called = true; });
  EXPECT_TRUE(called);

  auto result = std::make_shared<std::atomic<int>>(-1);
  auto self = std::make_shared<BoundedThread>();
  auto gate = std::make_shared<Gate>();
  *self = BoundedThread([self, gate, result] {
    gate->pass();
    *result = self->wait_or_leave(5s) ? 1 : 0;  // from its own thread: no waiting for itself
  });
  const auto started = Clock::now();
  gate->release();
  while (*result < 0 && Clock::now() - started < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*result, 0);
  EXPECT_LT(Clock::now() - started, 2s);
}

}  // namespace
