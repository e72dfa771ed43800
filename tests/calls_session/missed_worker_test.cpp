#include "calls/missed_worker.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "calls/missed_calls.hpp"
#include "startup/signal_routes.hpp"
#include "tests/calls_session/seat_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using session_test::SeatFixture;
using voice_call::View;

class MissedWorker : public SeatFixture {
 protected:
  void start_poller(bool online) {
    view_ = voice_call::make_view("Ready");
    {
      std::lock_guard lock(view_->mutex);
      view_->view.ready = true;
      view_->view.online = online;
    }
    task_ = runtime_->spawn(missed_worker::run(identity_, view_));
  }
  void TearDown() override {
    task_.abort();
    SeatFixture::TearDown();
  }
  template <class F>
  void change(F f) {
    std::lock_guard lock(view_->mutex);
    f(view_->view);
  }

  voice_call::ViewHandle view_;
  hl::rt::JoinHandle task_;
};

TEST_F(MissedWorker, FetchesOnlyOnceReadyOnlineAndIdle) {
  server_.stop();  // every request that is sent shows up as the unavailable text
  start_poller(false);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(voice_call::copy(*view_).missed_error, "") << "fetched before the seat was online";

  change([](View& v) { v.online = true; v.busy = true; });
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(voice_call::copy(*view_).missed_error, "") << "fetched during a call";
  change([](View& v) { v.busy = false; v.incoming = true; });
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(voice_call::copy(*view_).missed_error, "") << "fetched while a call rang";

  change([](View& v) { v.incoming = false; });
  EXPECT_TRUE(wait_for(*view_, [](const View& v) {
    return v.missed_error == missed_worker::kUnavailable && !v.refreshing;
  }, 12s));
}

TEST_F(MissedWorker, FailureKeepsListAndClearEmptiesIt) {
  server_.stop();
  const missed_calls::Entry old{"call-1", "install-x", 5};
  start_poller(true);
  change([&](View& v) { v.missed = {old}; v.truncated = true; });
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return !v.missed_error.empty(); }, 12s));
  View failed = voice_call::copy(*view_);
  EXPECT_EQ(failed.missed_error, missed_worker::kUnavailable);
  EXPECT_EQ(failed.missed, std::vector<missed_calls::Entry>{old});
  EXPECT_TRUE(failed.truncated);

  // A clear asked for while offline waits for the seat to be online again.
  change([](View& v) { v.online = false; v.clear_requested = true; });
  server_.start();
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(voice_call::copy(*view_).clear_requested);

  change([](View& v) { v.online = true; });
  ASSERT_TRUE(wait_for(*view_, [](const View& v) {
    return !v.clear_requested && !v.refreshing && v.missed_error.empty();
  }, 12s));
  View cleared = voice_call::copy(*view_);
  EXPECT_TRUE(cleared.missed.empty());
  EXPECT_FALSE(cleared.truncated);
}

// The server's real history passes the reader and keeps only callable callers.
TEST_F(MissedWorker, ServerHistoryReadsBackAndClears) {
  signal_harness::Seat caller;
  ASSERT_EQ(caller.request(server_, "/v2/poll").status, 200);
  hl::json::Value offer = {{"sdp", "v=0\r\n"}, {"type", "offer"}};
  auto call = caller.request(server_, "/v2/call", {{"offer", offer}, {"recipient", own_id()}});
  ASSERT_EQ(call.status, 200) << call.body;
  const std::string call_id = call.json["call_id"].get<std::string>();
  ASSERT_EQ(caller.request(server_, "/v2/hangup", {{"call_id", call_id}}).status, 200);

  auto fetch = [&](std::string_view route) {
    return runtime_->block_on(identity_->request(std::string(route), hl::json::Value::object()));
  };
  auto reply = fetch(signal_routes::MISSED);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  auto history = missed_calls::parse(*reply, {caller.id()});
  ASSERT_TRUE(history.ok()) << reply->dump();
  ASSERT_EQ(history->entries.size(), 1u);
  EXPECT_EQ(history->entries[0].id, call_id);
  EXPECT_EQ(history->entries[0].caller, caller.id());
  EXPECT_FALSE(history->truncated);
  auto uncallable = missed_calls::parse(*reply, {});
  ASSERT_TRUE(uncallable.ok());
  EXPECT_TRUE(uncallable->entries.empty());

  auto cleared = fetch(signal_routes::MISSED_CLEAR);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(missed_calls::clear_confirmed(*cleared));
  auto after = fetch(signal_routes::MISSED);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(missed_calls::parse(*after, {caller.id()})->entries.empty());
}

}  // namespace
