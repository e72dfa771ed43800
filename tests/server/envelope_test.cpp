// Refusals of malformed, forged, stale and replayed requests over HTTPS, and
// the server serving on afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Envelope;
using signal_harness::Reply;
using signal_harness::Seat;
using signal_harness::Server;
using signal_harness::Value;

class EnvelopeTest : public signal_harness::ServerTest {};

std::string payload_of(const Seat& seat, const std::string& route, const Value& overrides) {
  Value envelope{{"body", Value::object()},
                 {"installation_id", seat.id()},
                 {"nonce", hl::crypto::uuid_v4()},
                 {"route", route},
                 {"timestamp", signal_harness::unix_now()},
                 {"version", 2}};
  for (auto& [key, value] : overrides.items()) {
    if (value.is_null()) envelope.erase(key);
    else envelope[key] = value;
  }
  return hl::json::compact(envelope);
}

struct Case {
  std::string name;
  // Returns the reply to one crafted request.
  std::function<Reply(const Server&, const Seat&)> send;
  int status;
  std::string code;
};

Reply with_key(const Server& s, const Seat& seat, const std::string& body, const std::string& route = "/v2/poll") {
  return s.post(route, body, {{"Hearthline-Public-Key", seat.public_key_b64()}});
}

TEST_F(EnvelopeTest, RefusesEveryMalformedOrForgedRequestAndKeepsServing) {
  const std::string poll = "/v2/poll";
  std::vector<Case> cases = {
      {"body not JSON", [](auto& s, auto& seat) { return with_key(s, seat, "{not json"); }, 400, "invalid_json"},
      {"empty body", [](auto& s, auto& seat) { return with_key(s, seat, ""); }, 400, "invalid_json"},
      {"body is an array", [](auto& s, auto& seat) { return with_key(s, seat, "[]"); }, 400, "invalid_request"},
      {"members missing", [](auto& s, auto& seat) { return with_key(s, seat, "{}"); }, 400, "invalid_request"},
      {"payload not a text",
       [](auto& s, auto& seat) { return with_key(s, seat, R"({"payload_b64":1,"signature_b64":"AA=="})"); }, 400,
       "invalid_request"},
      {"invalid UTF-8",
       [](auto& s, auto& seat) { return with_key(s, seat, "{\"payload_b64\":\"\xff\",\"signature_b64\":\"\"}"); },
       400, "invalid_json"},
      {"no public key",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         return s.post(poll, seat.signed_body(e));
       },
       401, "public_key_missing"},
      {"public key not Base64",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         return s.post(poll, seat.signed_body(e), {{"Hearthline-Public-Key", "not base64!"}});
       },
       401, "public_key_invalid"},
      {"public key of 31 bytes",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         hl::crypto::Bytes short_key(31, 7);
         return s.post(poll, seat.signed_body(e), {{"Hearthline-Public-Key", hl::crypto::base64_encode(short_key)}});
       },
       401, "public_key_invalid"},
      {"payload not Base64",
       [](auto& s, auto& seat) {
         return with_key(s, seat, R"({"payload_b64":"***","signature_b64":"AA=="})");
       },
       400, "invalid_payload"},
      {"signature too short",
       [&](auto& s, auto& seat) {
         Value posted = hl::json::parse(seat.signed_payload(payload_of(seat, poll, Value::object()))).value();
         posted["signature_b64"] = "AAAA";
         return with_key(s, seat, hl::json::compact(posted));
       },
       400, "signature_encoding"},
      {"signature by another key",
       [&](auto& s, auto& seat) {
         Seat other;
         return with_key(s, seat, other.signed_payload(payload_of(seat, poll, Value::object())));
       },
       401, "invalid_signature"},
      {"another signing context",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value::object()),
                                                      "another-context-of-25-ch."));
       },
       401, "invalid_signature"},
      {"payload altered after signing",
       [&](auto& s, auto& seat) {
         Value posted = hl::json::parse(seat.signed_payload(payload_of(seat, poll, Value::object()))).value();
         std::string forged = payload_of(seat, "/v2/missed/clear", Value::object());
         posted["payload_b64"] = hl::crypto::base64_encode(hl::crypto::as_bytes(forged));
         return with_key(s, seat, hl::json::compact(posted));
       },
       401, "invalid_signature"},
      {"signed payload not JSON",
       [](auto& s, auto& seat) { return with_key(s, seat, seat.signed_payload("{\"body\":")); }, 400,
       "invalid_payload"},
      {"signed payload an array",
       [](auto& s, auto& seat) { return with_key(s, seat, seat.signed_payload("[1,2]")); }, 400, "invalid_payload"},
      {"extra envelope member",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"extra", 1}})));
       },
       400, "invalid_payload"},
      {"missing nonce",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"nonce", nullptr}})));
       },
       400, "invalid_payload"},
      {"repeated route member",
       [&](auto& s, auto& seat) {
         std::string p = payload_of(seat, poll, Value::object());
         p.insert(1, "\"route\":\"/v2/poll\",");
         return with_key(s, seat, seat.signed_payload(p));
       },
       400, "invalid_payload"},
      {"version 1",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"version", 1}})));
       },
       400, "unsupported_version"},
      {"version 2.0",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"version", 2.0}})));
       },
       400, "unsupported_version"},
      {"route of another request",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, "/v2/missed/clear", Value::object())));
       },
       400, "route_mismatch"},
      {"installation id with a space",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"installation_id", "a b"}})));
       },
       400, "invalid_installation_id"},
      {"installation id of 161 bytes",
       [&](auto& s, auto& seat) {
         return with_key(s, seat,
                         seat.signed_payload(payload_of(seat, poll, Value{{"installation_id", std::string(161, 'a')}})));
       },
       400, "invalid_installation_id"},
      {"nonce too short",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"nonce", "x"}})));
       },
       400, "invalid_nonce"},
      {"timestamp a fraction",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"timestamp", 1.5}})));
       },
       400, "invalid_timestamp"},
      {"timestamp a text",
       [&](auto& s, auto& seat) {
         return with_key(s, seat, seat.signed_payload(payload_of(seat, poll, Value{{"timestamp", "now"}})));
       },
       400, "invalid_timestamp"},
      {"timestamp 301 s old",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         e.timestamp = signal_harness::unix_now() - 301;
         return seat.send(s, e);
       },
       401, "request_time"},
      // Ahead by a little more than the window: the server reads its clock a
      // moment later (in whole seconds), which must not bring it inside.
      {"timestamp 310 s ahead",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         e.timestamp = signal_harness::unix_now() + 310;
         return seat.send(s, e);
       },
       401, "request_time"},
      {"timestamp far beyond 64 bits",
       [&](auto& s, auto& seat) {
         return with_key(s, seat,
                         seat.signed_payload(payload_of(seat, poll, Value{{"timestamp", 18446744073709551615ull}})));
       },
       401, "request_time"},
      {"body an array",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         e.body = Value::array();
         return seat.send(s, e);
       },
       400, "invalid_body"},
      {"oversized body",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = poll;
         e.body = Value{{"padding", std::string(300 * 1024, 'x')}};
         return seat.send(s, e);
       },
       413, "body_too_large"},
      {"unknown route",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = "/v2/unknown";
         return seat.send(s, e);
       },
       404, "not_found"},
      {"unknown pairing action",
       [&](auto& s, auto& seat) {
         Envelope e;
         e.route = "/v2/pair/steal";
         return seat.send(s, e);
       },
       404, "not_found"},
      {"GET of a signed route", [](auto& s, auto&) { return s.get("/v2/poll"); }, 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    Seat seat;
    Reply reply = c.send(*server_, seat);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.error(), c.code) << c.name << ": " << reply.body;
  }
  Seat fine;
  Reply after = fine.request(*server_, "/v2/poll");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(after.json["calls"].is_array());
}

TEST_F(EnvelopeTest, AcceptsTimestampsInsideTheWindow) {
  Seat seat;
  for (std::int64_t offset : {-290, 0, 290}) {
    Envelope e;
    e.route = "/v2/poll";
    e.timestamp = signal_harness::unix_now() + offset;
    Reply reply = seat.send(*server_, e);
    EXPECT_EQ(reply.status, 200) << offset << ": " << reply.body;
  }
}

TEST_F(EnvelopeTest, RefusesAReplayedNonceEvenOnAnotherRoute) {
  Seat seat;
  Envelope e;
  e.route = "/v2/poll";
  e.nonce = hl::crypto::uuid_v4();
  std::string posted = seat.signed_body(e);
  EXPECT_EQ(with_key(*server_, seat, posted).status, 200);
  Reply again = with_key(*server_, seat, posted);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "nonce_replayed");
  e.route = "/v2/missed";
  Reply other_route = seat.send(*server_, e);
  EXPECT_EQ(other_route.error(), "nonce_replayed");
}

TEST_F(EnvelopeTest, BindsTheFirstKeyAndRefusesAnotherForTheSameSeat) {
  Seat seat;
  ASSERT_EQ(seat.request(*server_, "/v2/poll").status, 200);
  // Same installation identifier, signed correctly by a different key.
  Seat impostor;
  Value payload = hl::json::parse(payload_of(seat, "/v2/poll", Value::object())).value();
  Reply refused = server_->post("/v2/poll", impostor.signed_payload(hl::json::compact(payload)),
                                {{"Hearthline-Public-Key", impostor.public_key_b64()}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "key_already_bound");
  EXPECT_EQ(seat.request(*server_, "/v2/poll").status, 200);
}

TEST_F(EnvelopeTest, SurvivesConcurrentClients) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      Seat seat;
      for (int i = 0; i < 10; ++i)
        if (seat.request(*server_, "/v2/poll").status == 200) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
