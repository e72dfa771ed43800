// The time-driven rules of the service, run in-process with a chosen clock:
// unanswered calls, missed-call retention and truncation, code expiry and the
// pairing limits.
#include <gtest/gtest.h>

#include "server/signal_service.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Value;

constexpr std::int64_t T0 = 1'800'000'000;

class ServiceClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    issuer_ = std::move(signal_issuer::Issuer::load_or_create(dir_.path() + "/issuer.seed").value());
    auto store = signal_store::Store::open(dir_.path() + "/state.sqlite3");
    ASSERT_TRUE(store.ok());
    service_ = std::make_unique<signal_service::Service>(std::move(*store), *issuer_,
                                                         signal_service::Config{signal_harness::default_context(), {}});
  }

  Value call(const std::string& route, const std::string& seat, const Value& body, std::int64_t now,
             int status = 200) {
    auto reply = service_->dispatch(route, seat, body, now);
    EXPECT_EQ(reply.status, status) << route << ": " << reply.body;
    return hl::json::parse(reply.body).value();
  }
  std::string ring(const std::string& from, const std::string& to, std::int64_t now) {
    Value offer{{"sdp", "v=0"}, {"type", "offer"}};
    return call("/v2/call", from, {{"offer", offer}, {"recipient", to}}, now)["call_id"];
  }
  Value pair(const std::string& action, const std::string& seat, const std::string& code,
             const std::string& name, std::int64_t now, int status = 200, const std::string& peer = "") {
    return call("/v2/pair/" + action, seat,
                {{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}}, now, status);
  }
  Value state_of(const std::string& seat, const std::string& id, std::int64_t now) {
    Value reply = call("/v2/poll", seat, Value::object(), now);
    for (const Value& e : reply["calls"])
      if (e["id"] == id) return e;
    return nullptr;
  }

  signal_harness::TempDir dir_;
  std::unique_ptr<signal_issuer::Issuer> issuer_;
  std::unique_ptr<signal_service::Service> service_;
};

TEST_F(ServiceClockTest, ACallUnansweredForSixtySecondsBecomesMissed) {
  std::string id = ring("install-a", "install-b", T0);
  EXPECT_EQ(state_of("install-b", id, T0 + 59)["state"], "ringing");
  Value expired = state_of("install-a", id, T0 + 60);
  EXPECT_EQ(expired["state"], "expired");
  EXPECT_EQ(expired["reason"], "unanswered");
  Value late = call("/v2/answer", "install-b", {{"answer", {{"sdp", "v=0"}, {"type", "answer"}}}, {"call_id", id}},
                    T0 + 61, 409);
  EXPECT_EQ(late["error"], "call_state");
  Value missed = call("/v2/missed", "install-b", Value::object(), T0 + 61);
  ASSERT_EQ(missed["missed"].size(), 1u);
  EXPECT_EQ(missed["missed"][0], (Value{{"caller", "install-a"}, {"created", T0}, {"id", id}}));
  // A clock stepped back lists nothing newer than its server_time.
  EXPECT_TRUE(call("/v2/missed", "install-b", Value::object(), T0 - 5)["missed"].empty());
  // Ended calls drop out of poll replies after a while.
  EXPECT_TRUE(state_of("install-a", id, T0 + 60 + 121).is_null());
}

TEST_F(ServiceClockTest, AnAnsweredCallNeverBecomesMissed) {
  std::string id = ring("install-a", "install-b", T0);
  call("/v2/answer", "install-b", {{"answer", {{"sdp", "v=0"}, {"type", "answer"}}}, {"call_id", id}}, T0 + 5);
  EXPECT_EQ(state_of("install-a", id, T0 + 600)["state"], "connecting");
  EXPECT_TRUE(call("/v2/missed", "install-b", Value::object(), T0 + 600)["missed"].empty());
}

TEST_F(ServiceClockTest, MissedCallsAreKeptForADayAndListedNewestFirst) {
  for (int i = 0; i < 101; ++i) {
    std::string id = ring("install-a", "install-b", T0 + i);
    call("/v2/hangup", "install-a", {{"call_id", id}}, T0 + i);
  }
  std::int64_t now = T0 + 100 + 86400;  // the first call is now exactly 24 h + 100 s old
  Value all = call("/v2/missed", "install-b", Value::object(), T0 + 100);
  EXPECT_EQ(all["missed"].size(), 100u);
  EXPECT_EQ(all["truncated"], true);
  EXPECT_EQ(all["missed"][0]["created"], T0 + 100);
  EXPECT_EQ(all["missed"][99]["created"], T0 + 1);

  Value day_later = call("/v2/missed", "install-b", Value::object(), now);
  ASSERT_EQ(day_later["missed"].size(), 1u);
  EXPECT_EQ(day_later["missed"][0]["created"], now - 86400);
  EXPECT_EQ(day_later["truncated"], false);
  EXPECT_EQ(day_later["server_time"], now);
  EXPECT_TRUE(call("/v2/missed", "install-b", Value::object(), now + 1)["missed"].empty());
}

TEST_F(ServiceClockTest, CodesExpireAfterADay) {
  std::string code = pair("create", "install-a", "", "Alice", T0)["code"];
  pair("preview", "install-b", code, "Bob", T0 + 86399);
  EXPECT_EQ(pair("preview", "install-b", code, "Bob", T0 + 86400, 410)["error"], "pair_code_expired");
  Value status = pair("status", "install-a", code, "", T0 + 86400);
  EXPECT_EQ(status["expired"], true);
  EXPECT_EQ(status["accepted"], false);
}

TEST_F(ServiceClockTest, NewCodesAreLimitedPerHour) {
  for (int i = 0; i < 10; ++i) pair("create", "install-a", "", "Alice", T0 + i);
  EXPECT_EQ(pair("create", "install-a", "", "Alice", T0 + 100, 429)["error"], "pair_rate_limit");
  pair("create", "install-a", "", "Alice", T0 + 3600);
}

TEST_F(ServiceClockTest, GuessingCodesIsSlowedDown) {
  std::string code = pair("create", "install-a", "", "Alice", T0)["code"];
  for (int i = 0; i < 10; ++i) pair("preview", "install-b", "GUESS-" + std::to_string(i), "Bob", T0, 404);
  EXPECT_EQ(pair("preview", "install-b", code, "Bob", T0 + 30, 429)["error"], "pair_rate_limit");
  pair("preview", "install-b", code, "Bob", T0 + 61);
}

TEST_F(ServiceClockTest, TwoHundredContactsAtMost) {
  for (int i = 0; i < 200; ++i) {
    std::string peer = "install-peer-" + std::to_string(i);
    std::int64_t now = T0 + i * 400;  // stays under ten codes an hour
    std::string code = pair("create", peer, "", "Peer", now)["code"];
    pair("accept", "install-full", code, "Full", now, 200, peer);
  }
  std::int64_t now = T0 + 200 * 400;
  EXPECT_EQ(call("/v2/poll", "install-full", Value::object(), now)["contacts"].size(), 200u);
  EXPECT_EQ(pair("create", "install-full", "", "Full", now, 409)["error"], "pair_contact_limit");
  std::string code = pair("create", "install-new", "", "New", now)["code"];
  EXPECT_EQ(pair("accept", "install-full", code, "Full", now, 409, "install-new")["error"], "pair_contact_limit");
  // A seat already paired may pair again.
  std::string again = pair("create", "install-peer-0", "", "Peer", now)["code"];
  pair("accept", "install-full", again, "Full", now, 200, "install-peer-0");
}

}  // namespace
