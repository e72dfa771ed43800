// Calls between two seats over HTTPS: the whole life of a call, declines,
// hang-ups while ringing that become missed calls, and refused changes.
#include <gtest/gtest.h>

#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Reply;
using signal_harness::Seat;
using signal_harness::Server;
using signal_harness::Value;

const Value OFFER{{"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n"}, {"type", "offer"}};
const Value ANSWER{{"sdp", "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=-\r\n"}, {"type", "answer"}};

class CallsTest : public signal_harness::ServerTest {
 protected:

  std::string place_call(const Seat& from, const Seat& to) {
    Reply r = from.request(*server_, "/v2/call", {{"offer", OFFER}, {"recipient", to.id()}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.json["call_id"].is_string()) << r.body;
    return r.json.value("call_id", "");
  }

  // The poll entry of one call, or null.
  Value entry(const Seat& seat, const std::string& id) {
    Reply r = seat.request(*server_, "/v2/poll");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const Value& e : r.json["calls"])
      if (e["id"] == id) return e;
    return nullptr;
  }

  Reply change(const Seat& seat, const std::string& route, const Value& body) {
    return seat.request(*server_, route, body);
  }

};

TEST_F(CallsTest, WholeCallFromRingingToEnded) {
  Seat alice, bob;
  std::string id = place_call(alice, bob);

  Value ringing = entry(bob, id);
  ASSERT_TRUE(ringing.is_object());
  EXPECT_EQ(ringing["state"], "ringing");
  EXPECT_EQ(ringing["caller"], alice.id());
  EXPECT_EQ(ringing["recipient"], bob.id());
  ASSERT_TRUE(ringing["offer"].is_string());
  EXPECT_EQ(hl::json::parse(ringing["offer"].get<std::string>()).value(), OFFER);
  EXPECT_TRUE(ringing["answer"].is_null());
  EXPECT_EQ(entry(alice, id)["state"], "ringing");

  ASSERT_EQ(change(bob, "/v2/answer", {{"answer", ANSWER}, {"call_id", id}}).status, 200);
  Value connecting = entry(alice, id);
  EXPECT_EQ(connecting["state"], "connecting");
  ASSERT_TRUE(connecting["answer"].is_string());
  EXPECT_EQ(hl::json::parse(connecting["answer"].get<std::string>()).value(), ANSWER);

  ASSERT_EQ(change(alice, "/v2/connected", {{"call_id", id}}).status, 200);
  EXPECT_EQ(entry(bob, id)["state"], "connected");
  ASSERT_EQ(change(bob, "/v2/connected", {{"call_id", id}}).status, 200);
  EXPECT_EQ(entry(alice, id)["state"], "connected");

  ASSERT_EQ(change(bob, "/v2/hangup", {{"call_id", id}}).status, 200);
  for (const Seat* seat : {&alice, &bob}) {
    Value ended = entry(*seat, id);
    EXPECT_EQ(ended["state"], "ended");
    EXPECT_EQ(ended["reason"], "recipient_hung_up");
  }
  // The other side's hang-up after the end changes nothing.
  ASSERT_EQ(change(alice, "/v2/hangup", {{"call_id", id}}).status, 200);
  EXPECT_EQ(entry(alice, id)["reason"], "recipient_hung_up");
  EXPECT_TRUE(bob.request(*server_, "/v2/missed").json["missed"].empty());
}

TEST_F(CallsTest, DeclinedCallIsNotMissed) {
  Seat alice, bob;
  std::string id = place_call(alice, bob);
  Reply by_caller = change(alice, "/v2/decline", {{"call_id", id}});
  EXPECT_EQ(by_caller.status, 403);
  EXPECT_EQ(by_caller.error(), "not_recipient");
  ASSERT_EQ(change(bob, "/v2/decline", {{"call_id", id}}).status, 200);
  Value declined = entry(alice, id);
  EXPECT_EQ(declined["state"], "declined");
  EXPECT_EQ(declined["reason"], "declined");
  Reply late = change(bob, "/v2/answer", {{"answer", ANSWER}, {"call_id", id}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.error(), "call_state");
  EXPECT_TRUE(bob.request(*server_, "/v2/missed").json["missed"].empty());
}

TEST_F(CallsTest, CallerHangingUpWhileRingingLeavesAMissedCallUntilCleared) {
  Seat alice, bob;
  std::int64_t before = signal_harness::unix_now();
  std::string id = place_call(alice, bob);
  ASSERT_EQ(change(alice, "/v2/hangup", {{"call_id", id}}).status, 200);
  EXPECT_EQ(entry(bob, id)["state"], "cancelled");

  Reply missed = bob.request(*server_, "/v2/missed");
  ASSERT_EQ(missed.status, 200) << missed.body;
  EXPECT_EQ(missed.json["retention_seconds"], 86400);
  EXPECT_GE(missed.json["server_time"].get<std::int64_t>(), before);
  EXPECT_EQ(missed.json["truncated"], false);
  ASSERT_EQ(missed.json["missed"].size(), 1u);
  const Value& m = missed.json["missed"][0];
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["caller"], alice.id());
  EXPECT_GE(m["created"].get<std::int64_t>(), before);
  EXPECT_LE(m["created"].get<std::int64_t>(), missed.json["server_time"].get<std::int64_t>());
  // The caller has no missed call of its own.
  EXPECT_TRUE(alice.request(*server_, "/v2/missed").json["missed"].empty());

  Reply cleared = bob.request(*server_, "/v2/missed/clear");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.json["cleared"], true);
  EXPECT_TRUE(bob.request(*server_, "/v2/missed").json["missed"].empty());
}

TEST_F(CallsTest, RefusesChangesThatDoNotFitTheCall) {
  Seat alice, bob, carol;
  std::string id = place_call(alice, bob);
  struct Case {
    const char* name;
    const Seat& seat;
    std::string route;
    Value body;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"call oneself", alice, "/v2/call", {{"offer", OFFER}, {"recipient", alice.id()}}, 400, "recipient"},
      {"recipient not a seat id", alice, "/v2/call", {{"offer", OFFER}, {"recipient", "a b"}}, 400, "recipient"},
      {"no recipient", alice, "/v2/call", {{"offer", OFFER}}, 400, "recipient"},
      {"offer a text", alice, "/v2/call", {{"offer", "v=0"}, {"recipient", bob.id()}}, 400, "offer"},
      {"offer of answer type", alice, "/v2/call", {{"offer", ANSWER}, {"recipient", bob.id()}}, 400, "offer"},
      {"no call id", bob, "/v2/answer", {{"answer", ANSWER}}, 400, "call_id"},
      {"call id a number", bob, "/v2/hangup", {{"call_id", 7}}, 400, "call_id"},
      {"unknown call", bob, "/v2/hangup", {{"call_id", "no-such-call"}}, 404, "call_not_found"},
      {"someone else's call", carol, "/v2/hangup", {{"call_id", id}}, 404, "call_not_found"},
      {"caller answers", alice, "/v2/answer", {{"answer", ANSWER}, {"call_id", id}}, 403, "not_recipient"},
      {"answer of offer type", bob, "/v2/answer", {{"answer", OFFER}, {"call_id", id}}, 400, "answer"},
      {"connected while ringing", alice, "/v2/connected", {{"call_id", id}}, 409, "call_state"},
  };
  for (const Case& c : cases) {
    Reply r = change(c.seat, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.code) << c.name << ": " << r.body;
  }
  EXPECT_EQ(entry(bob, id)["state"], "ringing");
  EXPECT_TRUE(entry(carol, id).is_null());
}

}  // namespace
