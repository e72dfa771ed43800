// Seats that keep their connection alive and poll every 600 ms, as the call
// loop does: more of them than the server has cores, and more than it has
// workers, none waiting for a worker.
#include <gtest/gtest.h>

#include <chrono>

#include "server/signal_http.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Polling;
using signal_harness::Server;

void expect_every_poll_answered(const Polling& polling, int pollers, int polls_each) {
  for (int i = 0; i < pollers; ++i) EXPECT_EQ(polling.failures[static_cast<std::size_t>(i)], "") << "poller " << i;
  // Every poller made every one of its polls (a status 0 is a time-out).
  EXPECT_GE(polling.answered, pollers * polls_each);
}

TEST(KeepAlive, ThirtyPollersForTwentySecondsSeeNoTimeOut) {
  constexpr int kPollers = 30;
  Server server;
  server.start();
  const Polling polling = signal_harness::poll_together(server, kPollers, std::chrono::seconds(20));
  expect_every_poll_answered(polling, kPollers, 33);
}

// A kept-alive connection once held its worker for as long as it was polled, so
// the seats beyond the worker count got no answer until others' connections
// closed. They start over 3 s: each first poll binds a key in the store, one at a time.
TEST(KeepAlive, MoreSeatsThanWorkersAreEachAnswered) {
  constexpr int kPollers = 300;
  static_assert(kPollers > static_cast<int>(signal_http::WORKERS));
  Server server;
  server.start();
  const Polling polling = signal_harness::poll_together(server, kPollers, std::chrono::seconds(12),
                                                        std::chrono::milliseconds(600), std::chrono::seconds(3));
  expect_every_poll_answered(polling, kPollers, 15);
  // A starved seat waits until the run ends (9 s and more on the old server); a slow
  // answer under the sanitizers and a full test run stays well below that.
  EXPECT_LT(polling.slowest_ms, 8000);
}

}  // namespace
