// Seats that keep their connection alive and poll every 600 ms, as the call
// loop does: more of them than the server has cores, none waiting for a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/server/signal_harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using signal_harness::Connection;
using signal_harness::Reply;
using signal_harness::Seat;
using signal_harness::Server;

TEST(KeepAlive, ThirtyPollersForTwentySecondsSeeNoTimeOut) {
  constexpr int kPollers = 30;
  constexpr auto kRun = std::chrono::seconds(20);
  constexpr auto kEvery = std::chrono::milliseconds(600);
  Server server;
  server.start();

  std::atomic<int> answered{0};
  std::vector<std::string> failures(kPollers);
  std::vector<std::thread> pollers;
  const auto start = Clock::now();
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([&, i] {
      Seat seat;
      Connection connection(server);
      // Spread over one period, as seats that started at different times.
      auto next = start + kEvery * i / kPollers;
      while (next < start + kRun) {
        std::this_thread::sleep_until(next);
        next += kEvery;
        Reply reply = seat.request(connection, "/v2/poll");
        if (reply.status != 200) {
          failures[i] = "status " + std::to_string(reply.status) + " " + reply.body;
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& t : pollers) t.join();
  for (int i = 0; i < kPollers; ++i) EXPECT_EQ(failures[i], "") << "poller " << i;
  // Every poller made every one of its polls (a status 0 is a time-out).
  EXPECT_GE(answered.load(), kPollers * 33);
}

}  // namespace
