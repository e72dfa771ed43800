// Slow clients: a request is taken only when it is all in, a slow connection is
// closed at the deadline, and slow connections by the hundred leave an honest
// poller its answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "server/bench/slow_clients.hpp"
#include "server/signal_connections.hpp"
#include "server/signal_http.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using signal_connections::Frame;
using slow_clients::Where;

TEST(ConnectionFrame, TakesOnlyWholeContentLengthRequests) {
  using K = Frame::Kind;
  const std::string head = "POST /v2/poll HTTP/1.1\r\nHost: h\r\n";
  const std::string post5 = head + "Content-Length: 5\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;  // what header_bytes counts; empty where no headers end
    std::string rest;
    K kind;
    std::size_t body_bytes;
  };
  const Case cases[] = {
      {"nothing yet", "", "", K::incomplete, 0},
      {"headers not ended", "", head, K::incomplete, 0},
      {"no body", "GET /f HTTP/1.1\r\nHost: h\r\n\r\n", "", K::complete, 0},
      {"body all in", post5, "hello", K::complete, 5},
      {"body partly in", post5, "hel", K::incomplete, 5},
      {"the next request begun", post5, "helloPOST /v2/poll", K::complete, 5},
      {"name in any case, spaces around the value", head + "content-LENGTH:  5 \r\n\r\n", "hello", K::complete, 5},
      {"the same length twice", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", "hello", K::complete, 5},
      {"two lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "hello", K::malformed, 0},
      {"a length that is no number", head + "Content-Length: 5x\r\n\r\n", "", K::malformed, 0},
      {"a negative length", head + "Content-Length: -1\r\n\r\n", "", K::malformed, 0},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello", K::malformed, 0},
      {"body over the limit", head + "Content-Length: 101\r\n\r\n", "x", K::oversized, 101},
      {"body at the limit", head + "Content-Length: 100\r\n\r\n", "", K::incomplete, 100},
      {"headers over the limit, unended", "", head + std::string(300, 'x'), K::malformed, 0},
      {"headers ended past the limit", "", head + "X: " + std::string(300, 'x') + "\r\n\r\n", K::malformed, 0},
  };
  for (const Case& c : cases) {
    const Frame f = signal_connections::frame(c.headers + c.rest, 256, 100);
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.header_bytes, c.headers.size()) << c.name;
    EXPECT_EQ(f.body_bytes, c.body_bytes) << c.name;
  }
}

// Each dribbles a byte every 200 ms, well inside any one read's limit, so only a
// deadline on the whole handshake or request closes it.
TEST(SlowClients, EachIsClosedAtTheDeadline) {
  signal_harness::Server server;
  server.start();
  const double deadline = std::chrono::duration<double>(signal_http::REQUEST_DEADLINE).count();
  const Where kinds[] = {Where::hello, Where::headers, Where::body};
  std::vector<std::unique_ptr<slow_clients::Dribbler>> open;
  for (Where where : kinds) {
    open.push_back(slow_clients::Dribbler::open(server.host(), server.port(), where));
    ASSERT_TRUE(open.back()) << slow_clients::name(where);
  }
  std::vector<double> lives(open.size(), -1);
  const auto give_up = Clock::now() + std::chrono::seconds(static_cast<int>(deadline) * 3);
  while (Clock::now() < give_up && std::count(lives.begin(), lives.end(), -1) > 0) {
    for (std::size_t i = 0; i < open.size(); ++i)
      if (lives[i] < 0 && !open[i]->next())
        lives[i] = std::chrono::duration<double>(Clock::now() - open[i]->opened()).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::size_t i = 0; i < open.size(); ++i) {
    EXPECT_GE(lives[i], deadline - 1) << slow_clients::name(kinds[i]) << ": closed early, or never";
    EXPECT_LE(lives[i], deadline + 5) << slow_clients::name(kinds[i]);
  }
}

// 300 slow connections once held every worker, and the poller beside them got
// no answer until they left. They are opened again as the server closes them.
TEST(SlowClients, ThreeHundredBesideAPollerLeaveItsPollsAnswered) {
  signal_harness::Server server;
  server.start();
  slow_clients::Crowd crowd(server.host(), server.port(), 300, {Where::hello, Where::headers, Where::body});
  const bool all_open = crowd.wait_open(std::chrono::seconds(30));
  // Past the deadline, so that closed slow connections are opened again meanwhile.
  const auto run = signal_http::REQUEST_DEADLINE + std::chrono::seconds(4);
  const signal_harness::Polling polling = signal_harness::poll_together(server, 1, run);
  crowd.stop();
  const slow_clients::Tally tally = crowd.tally();

  EXPECT_TRUE(all_open);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(polling.failures[0], "");
  EXPECT_GE(polling.answered, static_cast<int>(run / std::chrono::milliseconds(600)));
  EXPECT_LT(polling.slowest_ms, 2000);
  // The first ones were closed at the deadline and others took their places.
  EXPECT_GE(tally.lives.size(), 100u);
  EXPECT_GT(tally.opened, 300);
  // Each lived to the deadline and no longer.
  const double deadline = std::chrono::duration<double>(signal_http::REQUEST_DEADLINE).count();
  const auto [shortest, longest] = std::minmax_element(tally.lives.begin(), tally.lives.end());
  if (shortest != tally.lives.end()) {
    EXPECT_GE(*shortest, deadline - 1);
    EXPECT_LE(*longest, deadline + 5);
  }
}

}  // namespace
