// Two seats in two call-driver processes call each other through hearthline-signal and
// the private sound server: each seat has its own microphone tone and its own headphones,
// and what one says is looked for by its frequency in the other's headphones.
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/audio/far_end.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/integration/call_driver_client.hpp"
#include "tests/integration/two_seats.hpp"

namespace {

using namespace std::chrono_literals;
using call_driver::Driver;
using hl::json::Value;

constexpr double kToneA = 440.0, kToneB = 880.0;

struct Devices {
  explicit Devices(double hz) : mic(hz), headphones("headphones") {}
  audio_test::ToneMic mic;
  audio_test::NullSink headphones;
};

class TwoSeatCalls : public two_seats::TwoSeats {
 protected:
  void SetUp() override {
    TwoSeats::SetUp();
    auto rt = hl::rt::Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    ids_["A"] = prepare("A");
    ids_["B"] = prepare("B");
    devices_["A"] = std::make_unique<Devices>(kToneA);
    devices_["B"] = std::make_unique<Devices>(kToneB);
    ASSERT_TRUE(devices_["A"]->mic.ready() && devices_["B"]->mic.ready());
  }
  void TearDown() override {
    drivers_.clear();
    if (runtime_) runtime_->shutdown();
  }

  std::shared_ptr<const voice_identity::Identity> prepare(const std::string& seat) {
    become(seat);
    auto prepared = voice_identity::Identity::prepare();
    EXPECT_TRUE(prepared.ok()) << prepared.error().display();
    return prepared.ok() ? std::make_shared<const voice_identity::Identity>(std::move(*prepared)) : nullptr;
  }

  // A and B become paired contacts through the server.
  void pair() {
    Value create = {{"code", ""}, {"name", "Seat A"}, {"peer", ""}, {"preserve_pending", true}};
    auto created = runtime_->block_on(ids_["A"]->request(signal_routes::pair("create"), create));
    ASSERT_TRUE(created.ok()) << created.error().display();
    Value accept = {{"code", (*created)["code"]}, {"name", "Seat B"}, {"peer", ids_["A"]->installation_id()},
                    {"preserve_pending", true}};
    auto accepted = runtime_->block_on(ids_["B"]->request(signal_routes::pair("accept"), accept));
    ASSERT_TRUE(accepted.ok()) << accepted.error().display();
  }

  Driver& driver(const std::string& seat) {
    auto& d = drivers_[seat];
    if (!d) {
      std::map<std::string, std::string> env(settings_.begin(), settings_.end());
      env["LOCALAPPDATA"] = folder(seat).string();
      d = std::make_unique<Driver>(env, devices_[seat]->mic.source, devices_[seat]->headphones.name);
    }
    return *d;
  }
  // Both seats' drivers run and each knows the other as a contact.
  void start_both() {
    pair();
    for (const char* seat : {"A", "B"}) {
      ASSERT_TRUE(driver(seat).started());
      ASSERT_FALSE(driver(seat).wait_for([](const Value& v) { return v["ready"] == true && v["online"] == true; },
                                         20s).is_null())
          << seat << ": " << driver(seat).last().dump();
    }
  }
  std::string id(const std::string& seat) { return ids_[seat]->installation_id(); }

  // A calls B; B rings and answers; both are connected.
  void connect() {
    start_both();
    driver("A").send("call " + id("B"));
    Value ringing = driver("B").wait_for([](const Value& v) { return v["incoming"] == true; }, 20s);
    ASSERT_FALSE(ringing.is_null()) << driver("B").last().dump();
    EXPECT_EQ(ringing["peer"], id("A"));
    EXPECT_EQ(ringing["status"], "Incoming call \u2014 Answer or Decline");
    EXPECT_FALSE(ringing["call_id"].get<std::string>().empty());
    EXPECT_FALSE(driver("A").wait_status("Ringing", 10s).is_null()) << driver("A").last().dump();
    driver("B").send("answer");
    for (const char* seat : {"A", "B"})
      ASSERT_FALSE(driver(seat).wait_status("Connected", 40s).is_null()) << seat << ": " << driver(seat).last().dump();
  }

  // What the seat's headphones play over `length`.
  std::vector<float> heard(const std::string& seat, std::chrono::milliseconds length = 1500ms) {
    return audio_test::played(devices_[seat]->headphones.name, length);
  }
  // Waits (at most `limit`) for 2 s in which the seat hears the tone in 80 % of the blocks.
  ::testing::AssertionResult hears(const std::string& seat, double hz, std::chrono::seconds limit = 10s) {
    return audio_test::hears(devices_[seat]->headphones.name, hz, limit);
  }
  // Every block silent from 1 s after the press.
  ::testing::AssertionResult silent(const std::string& seat, std::chrono::steady_clock::time_point pressed) {
    return audio_test::silent_after(devices_[seat]->headphones.name, pressed);
  }

  std::unique_ptr<hl::rt::Runtime> runtime_;
  std::map<std::string, std::shared_ptr<const voice_identity::Identity>> ids_;
  std::map<std::string, std::unique_ptr<Devices>> devices_;
  std::map<std::string, std::unique_ptr<Driver>> drivers_;
};

TEST_F(TwoSeatCalls, ConnectedSeatsHearEachOtherMuteAndTheCallerHangsUp) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(hears("B", kToneA)) << "A's tone in B's headphones";
  EXPECT_TRUE(hears("A", kToneB)) << "B's tone in A's headphones";

  const auto pressed = std::chrono::steady_clock::now();
  driver("A").send("mute");
  ASSERT_FALSE(driver("A").wait_for([](const Value& v) { return v["muted"] == true; }, 5s).is_null());
  EXPECT_TRUE(silent("B", pressed)) << "a muted microphone is silent at the far end";
  driver("A").send("unmute");
  EXPECT_TRUE(hears("B", kToneA, 5s)) << "unmute brings the tone back";

  driver("A").send("hangup");
  EXPECT_FALSE(driver("A").wait_status("Ended", 10s).is_null()) << driver("A").last().dump();
  EXPECT_FALSE(driver("B").wait_status("ended: caller_hung_up", 10s).is_null()) << driver("B").last().dump();
  for (const char* seat : {"A", "B"}) EXPECT_EQ(driver(seat).last()["busy"], false) << seat;
}

TEST_F(TwoSeatCalls, TheCalleeHangsUp) {
  ASSERT_NO_FATAL_FAILURE(connect());
  driver("B").send("hangup");
  EXPECT_FALSE(driver("B").wait_status("Ended", 10s).is_null()) << driver("B").last().dump();
  EXPECT_FALSE(driver("A").wait_status("ended: recipient_hung_up", 10s).is_null()) << driver("A").last().dump();
}

TEST_F(TwoSeatCalls, DeclineAndAStrangersCall) {
  start_both();
  driver("A").send("call " + id("B"));
  ASSERT_FALSE(driver("B").wait_for([](const Value& v) { return v["incoming"] == true; }, 20s).is_null());
  driver("B").send("decline");
  EXPECT_FALSE(driver("B").wait_status("Declined", 10s).is_null()) << driver("B").last().dump();
  EXPECT_FALSE(driver("A").wait_status("The person you called is unavailable.", 10s).is_null())
      << driver("A").last().dump();
  EXPECT_EQ(driver("A").last()["busy"], false);

  // A seat that is no contact of B's: its call is declined without ever ringing.
  driver("B").forget_history();
  signal_harness::Seat stranger;
  Value offer = {{"sdp", "v=0\r\n"}, {"type", "offer"}};
  auto placed = stranger.request(server_, "/v2/call", {{"offer", offer}, {"recipient", id("B")}});
  ASSERT_EQ(placed.status, 200) << placed.body;
  const std::string call_id = placed.json["call_id"];
  std::string state;
  for (int i = 0; i < 100 && state != "declined"; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto reply = stranger.request(server_, "/v2/poll");
    for (const auto& e : reply.json["calls"])
      if (e.value("id", "") == call_id) state = e.value("state", "");
  }
  EXPECT_EQ(state, "declined");
  EXPECT_TRUE(driver("B").wait_for([](const Value& v) { return v["incoming"] == true; }, 1s).is_null())
      << "the stranger's call never rang";
}

TEST_F(TwoSeatCalls, ACallLeftRingingIsMissedAndClearingEmptiesTheList) {
  start_both();
  driver("A").send("call " + id("B"));
  Value ringing = driver("B").wait_for([](const Value& v) { return v["incoming"] == true; }, 20s);
  ASSERT_FALSE(ringing.is_null());
  ASSERT_FALSE(driver("A").wait_status("Ringing", 10s).is_null());
  driver("A").send("hangup");
  EXPECT_FALSE(driver("B").wait_status("Call ended or unanswered", 10s).is_null()) << driver("B").last().dump();
  Value missed = driver("B").wait_for([](const Value& v) { return v["missed"].size() == 1; }, 25s);
  ASSERT_FALSE(missed.is_null()) << driver("B").last().dump();
  EXPECT_EQ(missed["missed"][0]["caller"], id("A"));
  EXPECT_EQ(missed["missed"][0]["call_id"], ringing["call_id"]);

  driver("B").forget_history();
  driver("B").send("clear-missed");
  Value cleared = driver("B").wait_for(
      [](const Value& v) { return v["missed"].empty() && v["refreshing"] == false && v["clear_requested"] == false; },
      10s);
  ASSERT_FALSE(cleared.is_null()) << driver("B").last().dump();
  EXPECT_EQ(cleared["missed_error"], "");
}

TEST_F(TwoSeatCalls, AServerGoneFor12SecondsEndsTheCall) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto stopped = std::chrono::steady_clock::now();
  server_.stop();
  // The call fails with "Failed: Signaling disconnected: …"; the idle poll that follows at
  // once may replace it with "Signaling unavailable: …" before anyone sees it.
  auto ended = [](const Value& v) {
    const std::string s = v.value("status", "");
    return v["busy"] == false &&
           (s.starts_with("Failed: Signaling disconnected: ") || s.starts_with("Signaling unavailable: "));
  };
  for (const char* seat : {"A", "B"}) {
    ASSERT_FALSE(driver(seat).wait_for(ended, 30s).is_null()) << seat << ": " << driver(seat).last().dump();
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 11s) << seat << " kept the call for 12 s";
  }
}

TEST_F(TwoSeatCalls, DeviceTestsOnTheSeatsOwnDevices) {
  Driver& a = driver("A");
  ASSERT_FALSE(a.wait_for([](const Value& v) { return v["ready"] == true; }, 20s).is_null());
  a.send("test-microphone");
  Value heard_tone = a.wait_for(
      [](const Value& v) { return v.value("status", "").starts_with("Microphone activity detected (peak "); }, 20s);
  EXPECT_FALSE(heard_tone.is_null()) << a.last().dump();

  devices_["A"]->mic.silence(true);
  a.forget_history();
  a.send("test-microphone");
  EXPECT_FALSE(a.wait_status("Microphone test received silence or a very low level. Check hardware mute, speak, "
                             "and test again.",
                             20s)
                   .is_null())
      << a.last().dump();

  a.forget_history();
  a.send("test-playback");
  ASSERT_FALSE(a.wait_for([](const Value& v) { return v["busy"] == true; }, 10s).is_null());
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(audio_test::peak(heard("A", 2000ms)), 0.05f) << "the tone plays on the chosen headphones";
  EXPECT_FALSE(a.wait_status("Playback test ended. Confirm you heard the tone through the selected headset.", 10s)
                   .is_null())
      << a.last().dump();
}

}  // namespace
