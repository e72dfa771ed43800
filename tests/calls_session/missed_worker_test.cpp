#include "calls/missed_worker.hpp"

#include <chrono>
#include <atomic>
#include <functional>
#include <mutex>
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

namespace {

// The poller against a scripted server and a clock the test moves on.
class MissedWorkerTimed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = hl::rt::Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    view_ = voice_call::make_view("Ready");
    std::lock_guard lock(view_->mutex);
    view_->view.ready = true;
    view_->view.online = true;
  }
  void TearDown() override {
    task_.abort();
    runtime_->shutdown();
  }
  void start() {
    missed_worker::Seams seams;
    seams.now = [this] { return hl::rt::Clock::now() + std::chrono::milliseconds(offset_ms_.load()); };
    seams.request = [this](std::string route, hl::json::Value) -> hl::rt::Task<hl::Result<hl::json::Value>> {
      std::lock_guard lock(mutex_);
      routes_.push_back(route);
      co_return reply_(route);
    };
    seams.callable = [] { return std::vector<std::string>{"install-friend"}; };
    task_ = runtime_->spawn(missed_worker::run(std::move(seams), view_));
  }
  bool wait_for_view(const std::function<bool(const View&)>& ok) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (!ok(voice_call::copy(*view_))) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void advance(std::chrono::seconds by) { offset_ms_ += std::chrono::milliseconds(by).count(); }
  std::vector<std::string> routes() {
    std::lock_guard lock(mutex_);
    return routes_;
  }
  void script(std::function<hl::Result<hl::json::Value>(const std::string&)> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Waits (at most 3 s) until `count` requests were sent and the poller has taken the last
  // one's outcome, so that it has read its clock before the test moves it on.
  bool sent(std::size_t count) {
    for (int i = 0; i < 150; ++i) {
      if (routes().size() >= count && !voice_call::copy(*view_).refreshing) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Two ticks pass without a request beyond `count`.
  bool quiet(std::size_t count) {
    std::this_thread::sleep_for(500ms);
    return routes().size() == count;
  }

  static hl::json::Value history(std::initializer_list<const char*> ids) {
    hl::json::Value list = hl::json::Value::array();
    for (const char* id : ids) list.push_back({{"caller", "install-friend"}, {"created", 1700000000}, {"id", id}});
    return {{"missed", list}, {"retention_seconds", 86400}, {"server_time", 1700000100}, {"truncated", false}};
  }

  std::unique_ptr<hl::rt::Runtime> runtime_;
  voice_call::ViewHandle view_;
  hl::rt::JoinHandle task_;
  std::atomic<std::int64_t> offset_ms_{0};
  std::mutex mutex_;
  std::vector<std::string> routes_;
  std::function<hl::Result<hl::json::Value>(const std::string&)> reply_ = [](const std::string&) {
    return hl::Result<hl::json::Value>(history({"call-1"}));
  };
};

TEST_F(MissedWorkerTimed, RefreshesEvery15SecondsAndRetriesAfter30) {
  start();
  ASSERT_TRUE(sent(1));
  EXPECT_EQ(routes()[0], "/v2/missed");
  EXPECT_TRUE(wait_for_view([](const View& v) { return v.missed.size() == 1 && !v.refreshing; }));
  advance(12s);  // the real seconds of the test count as well
  EXPECT_TRUE(quiet(1)) << "no fetch before 15 s";
  advance(3s);
  ASSERT_TRUE(sent(2)) << "a fetch 15 s after a success";

  script([](const std::string&) { return hl::Result<hl::json::Value>(hl::Error::other("offline")); });
  advance(15s);
  ASSERT_TRUE(sent(3));
  EXPECT_TRUE(wait_for_view([](const View& v) { return v.missed_error == missed_worker::kUnavailable; }));
  EXPECT_EQ(voice_call::copy(*view_).missed.size(), 1u) << "a failure keeps the list";
  advance(15s);
  EXPECT_TRUE(quiet(3)) << "no retry 15 s after a failure";
  advance(15s);
  ASSERT_TRUE(sent(4)) << "the retry 30 s after the failure";
}

TEST_F(MissedWorkerTimed, InvalidHistoryAndUnconfirmedClearKeepTheList) {
  start();
  ASSERT_TRUE(sent(1));
  ASSERT_TRUE(wait_for_view([](const View& v) { return v.missed.size() == 1 && !v.refreshing; }));

  script([](const std::string&) { return hl::Result<hl::json::Value>(hl::json::Value{{"missed", 5}}); });
  advance(15s);
  ASSERT_TRUE(sent(2));
  ASSERT_TRUE(wait_for_view([](const View& v) { return v.missed_error == "Invalid missed-call history response"; }));
  EXPECT_EQ(voice_call::copy(*view_).missed.size(), 1u);

  script([](const std::string&) { return hl::Result<hl::json::Value>(hl::json::Value{{"cleared", "yes"}}); });
  {
    std::lock_guard lock(view_->mutex);
    view_->view.clear_requested = true;
  }
  ASSERT_TRUE(sent(3));
  EXPECT_EQ(routes()[2], "/v2/missed/clear") << "the clear is sent before the due fetch";
  ASSERT_TRUE(wait_for_view([](const View& v) { return v.missed_error == missed_worker::kClearNotConfirmed; }));
  View v = voice_call::copy(*view_);
  EXPECT_EQ(v.missed.size(), 1u);
  EXPECT_FALSE(v.clear_requested);
  EXPECT_TRUE(quiet(3)) << "an unconfirmed clear is not repeated";
  advance(27s);  // the real seconds of the test count as well
  EXPECT_TRUE(quiet(3));
  advance(3s);
  ASSERT_TRUE(sent(4));
  EXPECT_EQ(routes()[3], "/v2/missed");
}

TEST_F(MissedWorkerTimed, ConfirmedClearIsSentAndFetchedAgainAtOnce) {
  script([](const std::string& route) {
    return hl::Result<hl::json::Value>(route == "/v2/missed/clear" ? hl::json::Value{{"cleared", true}}
                                                                   : history({}));
  });
  {
    std::lock_guard lock(view_->mutex);
    view_->view.missed = {{"call-0", "install-friend", 1}};
    view_->view.clear_requested = true;
  }
  start();
  ASSERT_TRUE(sent(2)) << "clear, then the fetch of the emptied history";
  EXPECT_EQ(routes()[0], "/v2/missed/clear");
  EXPECT_EQ(routes()[1], "/v2/missed");
  EXPECT_TRUE(wait_for_view([](const View& v) { return v.missed.empty() && v.missed_error.empty(); }));
}

}  // namespace
