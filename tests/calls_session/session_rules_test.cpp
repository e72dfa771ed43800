// The call session's rules against a scripted server and a clock the test moves on; the
// peer connection and its candidate gathering are real.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "calls/call_session.hpp"
#include "tests/calls_session/seat_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using session_test::SeatFixture;
using voice_call::Command;

const voice_audio::Selection kDevices{{"microphone", "Microphone"}, {"headphones", "Headphones"}};

class SessionRules : public SeatFixture {
 protected:
  using Reply = std::function<hl::Result<Value>(const std::string& route, int poll)>;

  // Runs an outgoing call whose polls the script answers; the call's result.
  std::optional<hl::Result<bool>> call(Reply script, std::chrono::seconds limit = 30s) {
    view_ = voice_call::make_view("");
    script_ = std::move(script);
    voice_call::SessionSeams seams;
    seams.now = [this] { return hl::rt::Clock::now() + std::chrono::milliseconds(offset_ms_.load()); };
    seams.request = [this](std::string route, Value) -> hl::rt::Task<hl::Result<Value>> {
      int poll = 0;
      {
        std::lock_guard lock(mutex_);
        routes_.push_back(route);
        if (route == "/v2/poll") poll = ++polls_;
      }
      if (route == "/v2/call") co_return Value{{"call_id", "call-1"}, {"state", "ringing"}};
      co_return script_(route, poll);
    };
    auto [tx, rx] = hl::rt::unbounded_channel<Command>();
    commands_.emplace(std::move(tx));
    auto [promise, future] = hl::rt::oneshot<hl::Result<bool>>();
    runtime_->spawn([](auto seams, auto rx, auto view, auto promise) -> hl::rt::Task<void> {
      auto ended = co_await voice_call::session(std::move(seams), rx, view, "install-far", kDevices, std::nullopt);
      promise.send(std::move(ended));
    }(std::move(seams), std::move(rx), view_, std::move(promise)));
    auto got = future.get_for(limit);
    if (!got.has_value()) return std::nullopt;
    return got.take();
  }
  static Value entry(Value fields) {
    fields["id"] = "call-1";
    return Value{{"calls", {fields}}};
  }
  std::vector<std::string> routes() {
    std::lock_guard lock(mutex_);
    return routes_;
  }
  int count(const std::string& route) {
    auto all = routes();
    return static_cast<int>(std::count(all.begin(), all.end(), route));
  }

  voice_call::ViewHandle view_;
  std::optional<hl::rt::UnboundedSender<Command>> commands_;
  Reply script_;
  std::atomic<std::int64_t> offset_ms_{0};
  std::mutex mutex_;
  std::vector<std::string> routes_;
  int polls_ = 0;
};

TEST_F(SessionRules, WhatAPollReplyEndsTheCallWith) {
  struct Case {
    const char* name;
    Value reply;
    std::string error;   // empty: the call ends without an error
    std::string status;  // the status it leaves
  };
  const Case cases[] = {
      {"the call is not listed", Value{{"calls", Value::array()}}, "Call no longer available", ""},
      {"an answer that is a number", entry({{"state", "ringing"}, {"answer", 5}}), "Answer missing", ""},
      {"an answer that is an object", entry({{"state", "ringing"}, {"answer", Value::object()}}), "Answer missing", ""},
      {"expired with a reason", entry({{"state", "expired"}, {"reason", "unanswered"}}), "", "expired: unanswered"},
      {"declined", entry({{"state", "declined"}, {"reason", "declined"}}), "", "The person you called is unavailable."},
      {"no text state", entry({{"state", 3}, {"reason", "gone"}}), "", "failed: gone"},
      {"no state, no reason", entry(Value::object()), "", "failed: "},
  };
  for (const Case& c : cases) {
    routes_.clear();
    polls_ = 0;
    auto ended = call([&](const std::string& route, int) { return hl::Result<Value>(c.reply); });
    ASSERT_TRUE(ended.has_value()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(ended->ok()) << c.name << ": " << ended->error().display();
      EXPECT_EQ(voice_call::copy(*view_).status, c.status) << c.name;
    } else {
      ASSERT_FALSE(ended->ok()) << c.name;
      EXPECT_EQ(ended->error().display(), c.error) << c.name;
    }
    EXPECT_FALSE(voice_call::copy(*view_).status == "Ended" && !c.error.empty()) << c.name;
    EXPECT_EQ(count("/v2/poll"), 1) << c.name << ": the first poll follows the call at once";
    EXPECT_EQ(count("/v2/hangup"), 1) << c.name << ": a known call is hung up at its end";
  }
}

// A ringing call with a null answer goes on; polls that fail are ignored until 12 s have
// passed since the last good one.
TEST_F(SessionRules, SignalingLossEndsTheCallAfter12Seconds) {
  std::thread mover;
  const auto began = std::chrono::steady_clock::now();
  auto ended = call([&](const std::string& route, int poll) -> hl::Result<Value> {
    if (route != "/v2/poll") return Value::object();
    if (poll == 1) {
      // Polls from the second on fail; the clock moves 11 s, then 12 s on.
      mover = std::thread([this] {
        std::this_thread::sleep_for(1500ms);
        offset_ms_ += 11000;
        std::this_thread::sleep_for(2000ms);
        offset_ms_ += 1000;
      });
      return entry({{"state", "ringing"}, {"answer", nullptr}});
    }
    return hl::Error::other("offline");
  });
  mover.join();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), "Signaling disconnected: offline");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3400ms) << "a failure 11 s after the last good poll was ignored";
  EXPECT_GE(count("/v2/poll"), 4);
}

TEST_F(SessionRules, NoAudio65SecondsIntoTheCallTimesOut) {
  // The peer never comes: no engine ever runs.
  auto ended = call([&](const std::string& route, int poll) -> hl::Result<Value> {
    if (route != "/v2/poll") return Value::object();
    if (poll == 2) offset_ms_ += 66000;
    return entry({{"state", "connecting"}, {"answer", nullptr}});
  });
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), "Call connection timed out");
}

}  // namespace
