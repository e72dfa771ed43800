#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace rt = hl::rt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = make(2); }
  static std::unique_ptr<rt::Runtime> make(unsigned threads) {
    auto created = rt::Runtime::create(threads);
    EXPECT_TRUE(created.ok());
    return std::move(*created);
  }
  std::unique_ptr<rt::Runtime> runtime_;
};

bool aborted(const std::optional<hl::Status>& s) {
  return s && !s->ok() && s->error().text() == rt::kTaskAborted;
}

TEST_F(RuntimeTest, BlockOnRunsOnTheCallingThreadAndSpawnsOnWorkers) {
  EXPECT_FALSE(rt::Handle::current().has_value());
  const auto caller = std::this_thread::get_id();
  auto ids = runtime_->block_on([]() -> rt::Task<std::pair<std::thread::id, std::thread::id>> {
    EXPECT_TRUE(rt::Handle::current().has_value());
    auto [tx, rx] = rt::oneshot<std::thread::id>();
    rt::spawn([](rt::Promise<std::thread::id> p) -> rt::Task<void> {
      p.send(std::this_thread::get_id());
      co_return;
    }(std::move(tx)));
    auto worker = co_await rx.get();
    co_return std::pair{std::this_thread::get_id(), worker.value()};
  }());
  EXPECT_EQ(ids.first, caller);
  EXPECT_NE(ids.second, caller);
  EXPECT_THROW(runtime_->block_on([]() -> rt::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }()), std::runtime_error);
}

TEST_F(RuntimeTest, AbortStopsATaskAtItsNextWait) {
  // Waiting in a timer, in a receive and busy between waits: each stops at that wait.
  std::atomic<int> ticks{0};
  auto sleeper = runtime_->spawn([](std::atomic<int>& ticks) -> rt::Task<void> {
    for (;;) {
      ++ticks;
      co_await rt::sleep(5ms);
    }
  }(ticks));

  auto [tx, rx] = rt::channel<int>(1);
  auto receiver = runtime_->spawn([](rt::Receiver<int> rx) -> rt::Task<void> {
    co_await rx.receive();
    ADD_FAILURE() << "receive returned after abort";
  }(std::move(rx)));

  std::atomic<bool> busy{false}, passed_wait{false};
  auto spinner = runtime_->spawn([](std::atomic<bool>& busy, std::atomic<bool>& passed) -> rt::Task<void> {
    busy = true;
    const auto end = Clock::now() + 150ms;
    while (Clock::now() < end) {
    }
    co_await rt::sleep(1ms);
    passed = true;
  }(busy, passed_wait));

  while (ticks < 3 || !busy) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  sleeper.abort();
  receiver.abort();
  spinner.abort();  // while it spins
  EXPECT_TRUE(aborted(sleeper.wait_for(1s)));
  EXPECT_TRUE(aborted(receiver.wait_for(1s)));
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_TRUE(aborted(spinner.wait_for(1s)));
  EXPECT_FALSE(passed_wait);
  const int after = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after);
  // The aborted receiver's frame is gone, so its end of the channel is closed.
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Closed);
  // Aborting a finished task changes nothing.
  sleeper.abort();
  EXPECT_TRUE(aborted(sleeper.wait_for(0ms)));
}

TEST_F(RuntimeTest, JoinReportsHowATaskEnded) {
  auto ok = runtime_->spawn([]() -> rt::Task<void> { co_await rt::sleep(1ms); }());
  auto fails = runtime_->spawn([]() -> rt::Task<void> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("bad state");
  }());
  auto statuses = runtime_->block_on([](rt::JoinHandle a, rt::JoinHandle b) -> rt::Task<std::pair<hl::Status, hl::Status>> {
    auto sa = co_await a.join();
    auto sb = co_await b.join();
    co_return std::pair{sa, sb};
  }(ok, fails));
  EXPECT_TRUE(statuses.first.ok());
  ASSERT_FALSE(statuses.second.ok());
  EXPECT_EQ(statuses.second.error().text(), std::string(rt::kTaskFailedPrefix) + "bad state");

  // Several tasks may wait for one task at once.
  auto [gate_tx, gate_rx] = rt::oneshot<int>();
  auto gated = runtime_->spawn([](rt::Future<int> f) -> rt::Task<void> { co_await f.get(); }(std::move(gate_rx)));
  std::vector<rt::JoinHandle> joiners;
  for (int i = 0; i < 3; ++i)
    joiners.push_back(runtime_->spawn([](rt::JoinHandle h) -> rt::Task<void> {
      auto s = co_await h.join();
      EXPECT_TRUE(s.ok());
    }(gated)));
  std::this_thread::sleep_for(10ms);
  gate_tx.send(1);
  for (auto& j : joiners) {
    auto s = j.wait_for(1s);
    EXPECT_TRUE(s && s->ok());
  }
}

TEST_F(RuntimeTest, Timeout) {
  std::atomic<bool> finished{false};
  auto results = runtime_->block_on([](std::atomic<bool>& finished) -> rt::Task<std::vector<std::optional<int>>> {
    auto slow = [](std::atomic<bool>& finished) -> rt::Task<int> {
      co_await rt::sleep(2s);
      finished = true;
      co_return 1;
    };
    auto fast = []() -> rt::Task<int> {
      co_await rt::sleep(1ms);
      co_return 2;
    };
    std::vector<std::optional<int>> out;
    const auto start = Clock::now();
    out.push_back(co_await rt::timeout(50ms, slow(finished)));
    EXPECT_LT(Clock::now() - start, 500ms);
    out.push_back(co_await rt::timeout(1s, fast()));
    EXPECT_FALSE(co_await rt::timeout_void(20ms, rt::sleep(1s)));
    EXPECT_TRUE(co_await rt::timeout_void(1s, rt::sleep(1ms)));
    co_return out;
  }(finished));
  EXPECT_EQ(results[0], std::nullopt);
  EXPECT_EQ(results[1], 2);
  EXPECT_FALSE(finished);  // abandoned, not left running
}

TEST_F(RuntimeTest, TimedOutReceiveKeepsTheItemForLater) {
  auto [tx, rx] = rt::channel<int>(8);
  auto got = runtime_->block_on([](rt::Sender<int> tx, rt::Receiver<int>& rx) -> rt::Task<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    out.push_back((co_await rt::timeout(10ms, rx.receive())).value_or(std::nullopt));
    tx.try_send(7);
    out.push_back((co_await rt::timeout(1s, rx.receive())).value_or(std::nullopt));
    co_return out;
  }(tx, rx));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{std::nullopt, 7}));
}

TEST_F(RuntimeTest, WaitReadyEndsOnAnItemAClosedChannelOrAWaker) {
  auto [tx, rx] = rt::channel<int>(8);
  auto waker = rx.waker();
  std::optional<rt::Sender<int>> sender(std::move(tx));
  auto done = runtime_->block_on([](rt::Receiver<int>& rx, rt::ReceiverWaker waker,
                                    std::optional<rt::Sender<int>>& sender) -> rt::Task<std::vector<bool>> {
    std::vector<bool> out;
    // Nothing happens: the wait runs into its limit.
    out.push_back(co_await rx.wait_ready(20ms));
    // A waker used before the wait is not lost, and it is consumed by that wait.
    waker.wake();
    out.push_back(co_await rx.wait_ready(1s));
    out.push_back(co_await rx.wait_ready(20ms));
    // A waker from another thread, while waiting.
    std::thread later([waker] {
      std::this_thread::sleep_for(20ms);
      waker.wake();
    });
    out.push_back(co_await rx.wait_ready(5s));
    later.join();
    // An item, which the wait leaves in place.
    sender->try_send(4);
    out.push_back(co_await rx.wait_ready(1s));
    out.push_back(rx.try_receive().has_value());
    sender.reset();
    out.push_back(co_await rx.wait_ready(1s));
    co_return out;
  }(rx, waker, sender));
  EXPECT_EQ(done, (std::vector<bool>{false, true, false, true, true, true, true}));
  { auto gone = std::move(rx); }
  waker.wake();  // the channel is gone: harmless
}

// Timed waits given up from outside (a time-out around them, an abort) leave nothing behind.
TEST_F(RuntimeTest, TimedWaitsCanBeAbandonedAndAborted) {
  auto [tx, rx] = rt::channel<int>(8);
  auto [promise, future] = rt::oneshot<int>();
  auto h = runtime_->spawn([](rt::Receiver<int>& rx, rt::Future<int>& f) -> rt::Task<void> {
    for (int i = 0; i < 20; ++i) {
      EXPECT_FALSE(co_await rt::timeout(2ms, f.wait_ready(1h)));
      EXPECT_FALSE(co_await rt::timeout(2ms, rx.receive_within(1h)));
    }
    EXPECT_TRUE((co_await rx.receive_within(5ms)).is_empty());
    (void)co_await rx.receive_within(1h);  // aborted here
    ADD_FAILURE() << "not aborted";
  }(rx, future));
  std::this_thread::sleep_for(200ms);
  h.abort();
  EXPECT_TRUE(aborted(h.wait_for(2s)));
  tx.try_send(1);
  promise.send(2);
}

// A worker that spawns may run the new task at once; that task spawning and aborting in
// turn must not find the runtime locked by the outer spawn.
TEST_F(RuntimeTest, TasksSpawnedFromWorkersMaySpawnAndAbortAtOnce) {
  auto h = runtime_->spawn([]() -> rt::Task<void> {
    auto outer = rt::spawn([]() -> rt::Task<void> {
      auto inner = rt::spawn([]() -> rt::Task<void> { co_await rt::sleep(1h); }());
      inner.abort();
      EXPECT_EQ((co_await inner.join()).error().text(), rt::kTaskAborted);
    }());
    EXPECT_TRUE((co_await outer.join()).ok());
  }());
  auto done = h.wait_for(5s);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok());
}

TEST_F(RuntimeTest, AbortDuringTimeoutAbortsTheTask) {
  auto h = runtime_->spawn([]() -> rt::Task<void> {
    co_await rt::timeout_void(10s, rt::sleep(10s));
    ADD_FAILURE() << "continued after abort";
  }());
  std::this_thread::sleep_for(20ms);
  h.abort();
  EXPECT_TRUE(aborted(h.wait_for(1s)));
}

TEST(Channel, BoundedOfferWhenFull) {
  auto [tx, rx] = rt::channel<int>(2);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::Full);
  EXPECT_EQ(rx.try_receive().take(), 1);
  EXPECT_EQ(tx.try_send(4), rt::TrySend::Sent);
  EXPECT_EQ(rx.try_receive().take(), 2);
  EXPECT_EQ(rx.try_receive().take(), 4);
  EXPECT_TRUE(rx.try_receive().is_empty());
}

TEST(Channel, ClosesWhenTheLastSenderGoesAfterDraining) {
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send("a"));
    { auto dropped = std::move(tx); }
    EXPECT_TRUE(rx.try_receive().has_value());
    EXPECT_TRUE(rx.try_receive().is_empty());  // a copy still lives
    EXPECT_TRUE(copy.send("b"));
  }
  EXPECT_EQ(rx.try_receive().take(), "b");
  EXPECT_TRUE(rx.try_receive().is_closed());
  EXPECT_TRUE(rx.receive_for(10ms).is_closed());
}

TEST(Channel, SendersLearnWhenTheReceiverIsGone) {
  auto [btx, brx] = rt::channel<int>(8);
  auto [utx, urx] = rt::unbounded_channel<int>();
  { auto gone = std::move(brx); }
  { auto gone = std::move(urx); }
  EXPECT_EQ(btx.try_send(1), rt::TrySend::Closed);
  EXPECT_FALSE(utx.send(1));

  auto [tx, rx] = rt::channel<int>(8);
  tx.try_send(1);
  rx.close();
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Closed);
  EXPECT_EQ(rx.try_receive().take(), 1);  // queued before the close
  EXPECT_TRUE(rx.try_receive().is_closed());  // although a sender still lives
}

TEST(Channel, ReceiveForWaitsBoundedOnAPlainThread) {
  auto [tx, rx] = rt::channel<int>(1);
  const auto start = Clock::now();
  EXPECT_TRUE(rx.receive_for(30ms).is_empty());
  EXPECT_GE(Clock::now() - start, 30ms);
  std::thread producer([tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.try_send(5);
  });
  EXPECT_EQ(rx.receive_for(2s).take(), 5);
  producer.join();
}

TEST_F(RuntimeTest, PlainThreadsFeedAnAwaitingReceiverWithoutLoss) {
  // A plain thread offers into a queue of 8, retrying while it is full; every item arrives
  // once and in order, and the receiver sees the end when the producer goes.
  constexpr int kItems = 5000;
  auto [tx, rx] = rt::channel<int>(8);
  std::atomic<int> refused{0};
  std::thread producer([tx = std::move(tx), &refused]() mutable {
    for (int i = 0; i < kItems; ++i) {
      while (tx.try_send(i) == rt::TrySend::Full) {
        ++refused;
        std::this_thread::yield();
      }
    }
    auto done = std::move(tx);
  });
  auto [count, ordered] = runtime_->block_on([](rt::Receiver<int> rx) -> rt::Task<std::pair<int, bool>> {
    int count = 0;
    bool ordered = true;
    while (auto v = co_await rx.receive()) ordered = ordered && *v == count++;
    co_return std::pair{count, ordered};
  }(std::move(rx)));
  producer.join();
  EXPECT_EQ(count, kItems);
  EXPECT_TRUE(ordered);
}

TEST_F(RuntimeTest, SpawnBlockingKeepsWorkersFree) {
  auto single = make(1);
  std::atomic<int> ticks{0};
  auto ticker = single->spawn([](std::atomic<int>& ticks) -> rt::Task<void> {
    for (;;) {
      co_await rt::sleep(5ms);
      ++ticks;
    }
  }(ticks));
  auto value = single->block_on([](std::atomic<int>& ticks) -> rt::Task<int> {
    co_return co_await rt::spawn_blocking([&ticks] {
      const int before = ticks;
      std::this_thread::sleep_for(200ms);
      return ticks - before;
    });
  }(ticks));
  EXPECT_GT(value, 10);  // the only worker kept ticking meanwhile
  EXPECT_THROW(single->block_on(single->spawn_blocking([]() -> int { throw std::runtime_error("x"); })),
               std::runtime_error);
  ticker.abort();
}

TEST_F(RuntimeTest, AbortWhileWaitingForBlockingWorkReturnsAtOnce) {
  std::atomic<bool> ran_to_end{false};
  auto h = runtime_->spawn([](std::atomic<bool>& end) -> rt::Task<void> {
    co_await rt::spawn_blocking([&end] {
      std::this_thread::sleep_for(300ms);
      end = true;
    });
    ADD_FAILURE() << "continued after abort";
  }(ran_to_end));
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  h.abort();
  EXPECT_TRUE(aborted(h.wait_for(1s)));
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_FALSE(ran_to_end);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(ran_to_end);  // the job itself is not interrupted
}

TEST_F(RuntimeTest, OneShot) {
  {
    auto [p, f] = rt::oneshot<int>();
    EXPECT_TRUE(f.try_get().is_empty());
    EXPECT_TRUE(p.send(3));
    EXPECT_EQ(runtime_->block_on(f.get()), 3);
    EXPECT_TRUE(f.try_get().is_closed());  // taken once
  }
  {
    auto [p, f] = rt::oneshot<int>();
    { auto gone = std::move(p); }
    EXPECT_EQ(runtime_->block_on(f.get()), std::nullopt);
  }
  {
    auto [p, f] = rt::oneshot<int>();
    { auto gone = std::move(f); }
    EXPECT_TRUE(p.is_closed());
    EXPECT_FALSE(p.send(1));
  }
  {
    auto [p, f] = rt::oneshot<std::string>();
    const auto start = Clock::now();
    EXPECT_TRUE(f.get_for(20ms).is_empty());
    EXPECT_GE(Clock::now() - start, 20ms);
    std::thread sender([p = std::move(p)]() mutable { p.send("ready"); });
    EXPECT_EQ(f.get_for(2s).take(), "ready");
    sender.join();
  }
  {
    // A promise that goes without sending ends the bounded wait at once.
    auto [p, f] = rt::oneshot<std::string>();
    const auto start = Clock::now();
    std::thread quitter([p = std::move(p)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_TRUE(f.get_for(5s).is_closed());
    EXPECT_LT(Clock::now() - start, 2s);
    quitter.join();
  }
}

TEST(RuntimeShutdown, AbortsLiveTasksWithinTheLimit) {
  auto runtime = std::move(*rt::Runtime::create(2));
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto waiting = runtime->spawn([](rt::Receiver<int> rx) -> rt::Task<void> {
    co_await rx.receive();
  }(std::move(rx)));
  auto sleeping = runtime->spawn(rt::sleep(1h));
  std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  runtime->shutdown(2s);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(aborted(waiting.wait_for(0ms)));
  EXPECT_TRUE(aborted(sleeping.wait_for(0ms)));
  EXPECT_FALSE(tx.send(1));
  // Spawning afterwards never runs the task.
  std::atomic<bool> ran{false};
  auto late = runtime->spawn([](std::atomic<bool>& ran) -> rt::Task<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(aborted(late.wait_for(0ms)));
  EXPECT_FALSE(ran);
}

TEST(RuntimeShutdown, BoundedWhenATaskBlocksItsWorker) {
  auto runtime = std::move(*rt::Runtime::create(1));
  std::atomic<bool> release{false};
  runtime->spawn([](std::atomic<bool>& release) -> rt::Task<void> {
    while (!release) std::this_thread::sleep_for(1ms);  // misbehaving: blocks the worker
    co_return;
  }(release));
  std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  runtime->shutdown(200ms);
  EXPECT_LT(Clock::now() - start, 1s);
  release = true;
  runtime.reset();
  std::this_thread::sleep_for(20ms);  // let the detached worker leave
}

// The thread that wakes a task may still be inside the wake when the task has ended and
// its runtime is gone; the runtime's io_context must outlast that thread's last use.
TEST(RuntimeShutdown, AnOutsideWakerMayOutlastTheRuntime) {
  for (int i = 0; i < 400; ++i) {
    auto runtime = std::move(*rt::Runtime::create(1));
    auto [promise, future] = rt::oneshot<int>();
    std::atomic<bool> done{false};
    runtime->spawn([](rt::Future<int> f, std::atomic<bool>& done) -> rt::Task<void> {
      (void)co_await f.get();
      done = true;
    }(std::move(future), done));
    std::this_thread::sleep_for(200us);  // the task waits in the slot
    std::thread waker([p = std::move(promise)]() mutable { p.send(1); });
    while (!done) std::this_thread::yield();
    runtime.reset();
    waker.join();
  }
}

}  // namespace
