// Pairing over HTTPS: create, preview, accept, status and revoke with their
// replies, the contacts they leave in poll replies, and the error codes.
#include <gtest/gtest.h>

#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Reply;
using signal_harness::Seat;
using signal_harness::Server;
using signal_harness::Value;

class PairingTest : public signal_harness::ServerTest {
 protected:

  static Value body(const std::string& code, const std::string& name, const std::string& peer = "") {
    return Value{{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}};
  }
  Reply pair(const Seat& seat, const std::string& action, const Value& b) {
    return seat.request(*server_, "/v2/pair/" + action, b);
  }
  std::string create(const Seat& seat, const std::string& name) {
    Reply r = pair(seat, "create", body("", name));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json.value("code", "");
  }

};

TEST_F(PairingTest, EveryActionFromCreateToRevoke) {
  Seat alice, bob;
  std::int64_t now = signal_harness::unix_now();
  Reply created = pair(alice, "create", body("", "Alice"));
  ASSERT_EQ(created.status, 200) << created.body;
  std::string code = created.json["code"];
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(created.json["invitation_id"].is_string());
  EXPECT_NEAR(created.json["expires"].get<double>(), static_cast<double>(now + 86400), 5);
  EXPECT_EQ(created.json["contacts"], Value::array());

  Reply pending = pair(alice, "status", body(code, ""));
  EXPECT_EQ(pending.json["accepted"], false);
  EXPECT_EQ(pending.json["expired"], false);

  Reply preview = pair(bob, "preview", body(code, "Bob"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json["name"], "Alice");
  EXPECT_EQ(preview.json["peer"], alice.id());

  Reply accepted = pair(bob, "accept", body(code, "Bob", alice.id()));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json["accepted"], true);
  EXPECT_EQ(accepted.json["name"], "Alice");
  EXPECT_EQ(accepted.json["contacts"],
            (Value::array({{{"invitation_ids", Value::array()}, {"name", "Alice"}, {"peer", alice.id()}}})));

  // The creator's contact names the invitation, so its pending row can be matched.
  Value alice_contacts = alice.request(*server_, "/v2/poll").json["contacts"];
  EXPECT_EQ(alice_contacts, (Value::array({{{"invitation_ids", Value::array({created.json["invitation_id"]})},
                                            {"name", "Bob"},
                                            {"peer", bob.id()}}})));
  EXPECT_EQ(bob.request(*server_, "/v2/poll").json["contacts"], accepted.json["contacts"]);

  Reply status = pair(alice, "status", body(code, ""));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json["accepted"], true);
  EXPECT_EQ(status.json["peer"], bob.id());
  EXPECT_EQ(status.json["expired"], false);

  Reply revoked = pair(alice, "revoke", body(code, ""));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json["inactive"], true);
  EXPECT_EQ(revoked.json["accepted"], true);
  EXPECT_EQ(revoked.json["peer"], bob.id());
  EXPECT_EQ(revoked.json["contacts"], alice_contacts);
}

TEST_F(PairingTest, RevokingAnUnusedCodeStopsIt) {
  Seat alice, bob;
  std::string code = create(alice, "Alice");
  Reply revoked = pair(alice, "revoke", body(code, ""));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.json["inactive"], true);
  EXPECT_EQ(revoked.json["accepted"], false);
  EXPECT_TRUE(revoked.json["contacts"].is_array());
  Reply preview = pair(bob, "preview", body(code, "Bob"));
  EXPECT_EQ(preview.status, 410);
  EXPECT_EQ(preview.error(), "pair_code_expired");
  EXPECT_EQ(pair(alice, "status", body(code, "")).json["expired"], true);
  // Deleting twice still confirms, so a retried delete can forget its entry.
  EXPECT_EQ(pair(alice, "revoke", body(code, "")).json["inactive"], true);
}

TEST_F(PairingTest, CodesMatchWithoutCaseOrSurroundingSpace) {
  Seat alice, bob;
  std::string code = create(alice, "Alice");
  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Reply preview = pair(bob, "preview", body("  " + typed + "\n", "Bob"));
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json["code"], code);
}

TEST_F(PairingTest, ErrorCodes) {
  Seat alice, bob, carol;
  std::string code = create(alice, "Alice");
  std::string used = create(alice, "Alice");
  ASSERT_EQ(pair(bob, "accept", body(used, "Bob", alice.id())).status, 200);
  struct Case {
    const char* name;
    const Seat& seat;
    std::string action;
    Value body;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"unknown code", bob, "preview", body("ZZZZ-ZZZZ-ZZZZ", "Bob"), 404, "pair_code_invalid"},
      {"empty code", bob, "accept", body("", "Bob", alice.id()), 404, "pair_code_invalid"},
      {"code of another seat's name", bob, "accept", body(code, "Bob", carol.id()), 409, "pair_code_invalid"},
      {"own code", alice, "preview", body(code, "Alice"), 409, "pair_self"},
      {"used code", carol, "preview", body(used, "Carol"), 409, "pair_code_used"},
      {"used code accepted again", carol, "accept", body(used, "Carol", alice.id()), 409, "pair_code_used"},
      {"empty name", alice, "create", body("", ""), 400, "pair_name"},
      {"blank name", alice, "create", body("", "   "), 400, "pair_name"},
      {"81 characters", alice, "create", body("", std::string(81, 'n')), 400, "pair_name"},
      {"control character", alice, "create", body("", "Al\tice"), 400, "pair_name"},
      {"C1 control character", alice, "create", body("", "Al\u0085ice"), 400, "pair_name"},
      {"name not a text", alice, "create", Value{{"name", 5}}, 400, "pair_name"},
      {"accepting with no name", bob, "accept", body(code, "", alice.id()), 400, "pair_name"},
      {"status of another's code", bob, "status", body(code, ""), 403, "pair_not_owner"},
      {"revoke of another's code", bob, "revoke", body(code, ""), 403, "pair_not_owner"},
      {"status of an unknown code", alice, "status", body("NOPE", ""), 404, "pair_code_invalid"},
  };
  for (const Case& c : cases) {
    Reply r = pair(c.seat, c.action, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.code) << c.name << ": " << r.body;
  }
  // None of the refusals used up the code.
  EXPECT_EQ(pair(bob, "accept", body(code, "Bob", alice.id())).status, 200);
  // 80 non-ASCII characters are a valid name.
  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += "é";
  EXPECT_EQ(pair(carol, "create", body("", long_name)).status, 200);
}

TEST_F(PairingTest, TenNewCodesAnHour) {
  Seat alice;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(pair(alice, "create", body("", "Alice")).status, 200) << i;
  Reply eleventh = pair(alice, "create", body("", "Alice"));
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.error(), "pair_rate_limit");
}

TEST_F(PairingTest, ANewCodeReplacesOlderOnesUnlessTheyArePreserved) {
  Seat alice, bob;
  std::string kept = create(alice, "Alice");
  Value replace = body("", "Alice");
  replace["preserve_pending"] = false;
  Reply second = pair(alice, "create", replace);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(pair(bob, "preview", body(kept, "Bob")).error(), "pair_code_expired");
  EXPECT_EQ(pair(bob, "preview", body(second.json["code"], "Bob")).status, 200);
}

}  // namespace
