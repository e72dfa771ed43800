// The call thread and its worker against a real hearthline-signal; the far seat is a
// signing test client. The idle-poll classification and the percent rule are tables.
#include "calls/call_worker.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "contacts/pairing.hpp"
#include "startup/signal_routes.hpp"
#include "tests/calls_session/seat_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using session_test::SeatFixture;
using voice_call::Command;
using voice_call::IdleVerdict;
using voice_call::View;

const voice_audio::Selection kDevices{{"microphone", "Microphone"}, {"headphones", "Headphones"}};

TEST(ClassifyPoll, FirstActiveEntryDecides) {
  const std::string me = "install-me";
  const std::vector<std::string> callable = {"install-friend"};
  struct Case {
    const char* name;
    Value reply;
    IdleVerdict::Kind kind;
    Value id;
  };
  auto entry = [](const char* id, const char* state, const char* caller, const char* recipient) {
    Value e = {{"state", state}, {"caller", caller}, {"recipient", recipient}};
    if (id) e["id"] = id;
    return e;
  };
  const Case cases[] = {
      {"no calls member", Value::object(), IdleVerdict::Kind::None, nullptr},
      {"calls not a list", Value{{"calls", Value::object()}}, IdleVerdict::Kind::None, nullptr},
      {"only ended entries", Value{{"calls", {entry("c1", "declined", "install-friend", "install-me")}}},
       IdleVerdict::Kind::None, nullptr},
      {"ringing from a contact", Value{{"calls", {entry("c1", "ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Ring, nullptr},
      {"ended entry skipped before a ring",
       Value{{"calls", {entry("c0", "ended", "x", "install-me"), entry("c1", "ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Ring, nullptr},
      {"ringing from a stranger", Value{{"calls", {entry("c2", "ringing", "install-stranger", "install-me")}}},
       IdleVerdict::Kind::Decline, "c2"},
      {"stranger without id", Value{{"calls", {entry(nullptr, "ringing", "install-stranger", "install-me")}}},
       IdleVerdict::Kind::Decline, nullptr},
      {"ringing for another seat", Value{{"calls", {entry("c3", "ringing", "install-friend", "install-other")}}},
       IdleVerdict::Kind::Hangup, "c3"},
      {"connecting for me while idle", Value{{"calls", {entry("c4", "connecting", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Hangup, "c4"},
      {"first of two active entries only",
       Value{{"calls", {entry("c5", "connected", "install-me", "install-friend"),
                        entry("c6", "ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Hangup, "c5"},
      {"state in capitals is not active", Value{{"calls", {entry("c7", "Ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::None, nullptr},
  };
  for (const Case& c : cases) {
    IdleVerdict v = voice_call::classify_poll(c.reply, me, callable);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    if (c.kind == IdleVerdict::Kind::Decline || c.kind == IdleVerdict::Kind::Hangup) EXPECT_EQ(v.id, c.id) << c.name;
    if (c.kind == IdleVerdict::Kind::Ring) {
      EXPECT_EQ(v.caller, "install-friend") << c.name;
      EXPECT_EQ(v.entry["state"], "ringing") << c.name;
    }
  }
  // A ring whose caller is not a text is never callable.
  Value odd = {{"calls", {{{"id", "c8"}, {"state", "ringing"}, {"caller", 5}, {"recipient", me}}}}};
  EXPECT_EQ(voice_call::classify_poll(odd, me, callable).kind, IdleVerdict::Kind::Decline);
}

TEST(MicrophonePercent, RoundsHalfToEvenAndCapsAt100) {
  const std::pair<float, unsigned> cases[] = {{0.0f, 0},    {0.002f, 0},  {0.125f, 12}, {0.375f, 38},
                                              {0.625f, 62}, {0.5f, 50},   {1.0f, 100},  {1.5f, 100}};
  for (auto [peak, percent] : cases) EXPECT_EQ(voice_call::microphone_percent(peak), percent) << peak;
}

class CallWorker : public SeatFixture {
 protected:
  void TearDown() override {
    stop();
    SeatFixture::TearDown();
  }

  void begin() {
    auto [tx, rx] = hl::rt::unbounded_channel<Command>();
    commands_.emplace(std::move(tx));
    thread_ = voice_call::start(std::move(rx), view_);
  }
  void send(Command::Variant c) { commands_->send(Command{std::move(c)}); }
  // Quit, and the thread ends within a bound.
  void stop() {
    if (!thread_.joinable()) return;
    if (commands_) send(Command::Quit{});
    auto joined = std::async(std::launch::async, [this] { thread_.join(); });
    ASSERT_EQ(joined.wait_for(20s), std::future_status::ready) << "the call thread did not end";
  }
  bool online() {
    return wait_for(*view_, [](const View& v) { return v.ready && v.online; }, 10s);
  }
  std::string status() { return voice_call::copy(*view_).status; }

  // Makes the far seat a paired contact of ours through the server.
  void pair_with(const signal_harness::Seat& far) {
    Value create = {{"code", ""}, {"name", "Me"}, {"peer", ""}, {"preserve_pending", true}};
    auto created = runtime_->block_on(identity_->request(signal_routes::pair("create"), create));
    ASSERT_TRUE(created.ok()) << created.error().display();
    Value accept = {{"code", (*created)["code"]}, {"name", "Far"}, {"peer", own_id()}, {"preserve_pending", true}};
    ASSERT_EQ(far.request(server_, "/v2/pair/accept", accept).status, 200);
  }
  // The far seat places a call to us; its call id.
  std::string ring_from(const signal_harness::Seat& far) {
    Value offer = {{"sdp", "v=0\r\n"}, {"type", "offer"}};
    auto placed = far.request(server_, "/v2/call", {{"offer", offer}, {"recipient", own_id()}});
    EXPECT_EQ(placed.status, 200) << placed.body;
    return placed.json.value("call_id", "");
  }
  // A paired far seat's call rings in our view; its call id, empty when it did not ring.
  std::string ringing_from_contact(const signal_harness::Seat& far) {
    pair_with(far);
    begin();
    if (!online()) return "";
    const std::string call_id = ring_from(far);
    if (!wait_for(*view_, [](const View& v) { return v.incoming; }, 10s)) return "";
    return call_id;
  }
  std::string state_of(const signal_harness::Seat& seat, const std::string& call_id) {
    auto reply = seat.request(server_, "/v2/poll");
    for (const auto& e : reply.json["calls"])
      if (e.value("id", "") == call_id) return e.value("state", "");
    return "";
  }
  bool state_becomes(const signal_harness::Seat& seat, const std::string& call_id, const std::string& state) {
    for (int i = 0; i < 100; ++i) {
      if (state_of(seat, call_id) == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  voice_call::ViewHandle view_ = voice_call::make_view("Checking setup\u2026");
  std::optional<hl::rt::UnboundedSender<Command>> commands_;
  std::thread thread_;
};

TEST_F(CallWorker, BecomesReadyOnlineAndQuits) {
  begin();
  ASSERT_TRUE(online()) << status();
  EXPECT_EQ(status(), voice_call::status::kCallingEnabled);
  stop();
  EXPECT_TRUE(voice_call::copy(*view_).ready);
}

TEST_F(CallWorker, ClosedChannelEndsTheThreadLikeQuit) {
  begin();
  ASSERT_TRUE(online());
  commands_.reset();
  stop();
}

TEST_F(CallWorker, IdentityFailureShowsFailedAndStaysNotReady) {
  // A product data folder that cannot be created: no identity can be prepared.
  signal_harness::TempDir broken;
  { std::ofstream(std::filesystem::path(broken.path()) / "Hearthline") << "not a folder"; }
  env_.set("LOCALAPPDATA", broken.path());
  begin();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Failed: "); }, 10s)) << status();
  EXPECT_FALSE(voice_call::copy(*view_).ready);
  thread_.join();
}

TEST_F(CallWorker, CallsToNonContactsAreRefusedInConsecutivePasses) {
  begin();
  ASSERT_TRUE(online());
  send(Command::Call{"install-nobody", kDevices});
  send(Command::Call{"install-nobody", kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Choose a saved contact."; }));
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

// The window shows its busy "Answering…" before the command arrives.
TEST_F(CallWorker, AnswerWithNothingToAnswerEndsTheWindowsWait) {
  begin();
  ASSERT_TRUE(online());
  voice_call::show(*view_, "Answering\u2026", true, false, "");
  send(Command::Answer{kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Call ended or unanswered"; })) << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

TEST_F(CallWorker, RingFromAStrangerIsDeclinedSilently) {
  signal_harness::Seat stranger;
  ASSERT_EQ(stranger.request(server_, "/v2/poll").status, 200);
  begin();
  ASSERT_TRUE(online());
  const std::string call_id = ring_from(stranger);
  EXPECT_TRUE(state_becomes(stranger, call_id, "declined"));
  View v = voice_call::copy(*view_);
  EXPECT_FALSE(v.incoming);
  EXPECT_EQ(v.status, voice_call::status::kCallingEnabled);
}

TEST_F(CallWorker, RingFromAContactRingsUntilDeclined) {
  signal_harness::Seat friend_seat;
  const std::string call_id = ringing_from_contact(friend_seat);
  ASSERT_FALSE(call_id.empty());
  View v = voice_call::copy(*view_);
  EXPECT_EQ(v.status, "Incoming call \u2014 Answer or Decline");
  EXPECT_EQ(v.peer, friend_seat.id());
  EXPECT_EQ(v.call_id, call_id);
  EXPECT_FALSE(v.busy);

  send(Command::Decline{});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Declined"; })) << status();
  v = voice_call::copy(*view_);
  EXPECT_FALSE(v.incoming);
  EXPECT_TRUE(v.call_id.empty());
  EXPECT_TRUE(v.peer.empty());
  EXPECT_TRUE(state_becomes(friend_seat, call_id, "declined"));
}

TEST_F(CallWorker, RingThatStopsBecomesCallEndedOrUnanswered) {
  signal_harness::Seat friend_seat;
  const std::string call_id = ringing_from_contact(friend_seat);
  ASSERT_FALSE(call_id.empty());
  ASSERT_EQ(friend_seat.request(server_, "/v2/hangup", {{"call_id", call_id}}).status, 200);
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Call ended or unanswered"; }, 10s))
      << status();
  View v = voice_call::copy(*view_);
  EXPECT_FALSE(v.incoming);
  EXPECT_TRUE(v.call_id.empty());
}

TEST_F(CallWorker, LostServerShowsSignalingUnavailableAndComesBackReady) {
  begin();
  ASSERT_TRUE(online());
  {
    std::lock_guard lock(view_->mutex);
    view_->view.status.clear();  // as after a status nobody needs any more
  }
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Ready"; }));
  server_.stop();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Signaling unavailable: "); }, 20s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).online);
  EXPECT_EQ(status().back(), '.');
  server_.start();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Ready" && v.online; }, 20s)) << status();
}

// A failed contacts update is replaced once a later poll's update succeeds.
TEST_F(CallWorker, ContactUpdateFailureGivesWayToReadyOnTheNextSuccessfulSync) {
  const auto cache = pairing::path();
  ASSERT_TRUE(cache);
  // A folder in the cache's place: the cache cannot be written.
  std::filesystem::create_directories(*cache / "blocked");
  begin();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Contact update failed: "); }, 10s))
      << status();
  std::filesystem::remove_all(*cache);
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Ready"; }, 10s)) << status();
  EXPECT_TRUE(voice_call::copy(*view_).online);
}

// The session's sine microphone is heard; Quit waits for the test to end.
TEST_F(CallWorker, MicrophoneTestHearsTheToneAndQuitWaitsForIt) {
  begin();
  ASSERT_TRUE(online());
  send(Command::TestMicrophone{kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.busy; }));
  EXPECT_EQ(status(), voice_call::status::kMicrophoneTest);
  const auto asked = std::chrono::steady_clock::now();
  send(Command::Quit{});
  thread_.join();
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 3s) << "Quit is taken only after the test";
  View v = voice_call::copy(*view_);
  EXPECT_TRUE(v.status.starts_with("Microphone activity detected (peak ")) << v.status;
  EXPECT_FALSE(v.busy);
}

TEST_F(CallWorker, DeviceTestsReportUnavailableDevices) {
  begin();
  ASSERT_TRUE(online());
  const voice_audio::Selection missing{{"no-such-mic", "Gone mic"}, {"no-such-sink", "Gone sink"}};
  send(Command::TestMicrophone{missing});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Microphone test failed: "); }, 15s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
  send(Command::TestPlayback{missing});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Playback test failed: "); }, 15s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

TEST_F(CallWorker, PlaybackTestEndsWithItsMessage) {
  begin();
  ASSERT_TRUE(online());
  send(Command::TestPlayback{kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == voice_call::status::kPlaybackTest; }));
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == voice_call::status::kPlaybackEnded; }, 10s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

}  // namespace
