// The program's own signed-request client against the real server: two seats
// pair, poll, go through a whole call and a missed call, and see the server's
// refusals as the program's errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "contacts/introduction_client.hpp"
#include "platform/os/files.hpp"
#include "platform/runtime/task.hpp"
#include "startup/product_data.hpp"
#include "startup/voice_identity.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Server;
using signal_harness::TempDir;
using signal_harness::Value;
using voice_identity::Identity;

class ProgramClientTest : public signal_harness::ServerTest {
 protected:
  static void SetUpTestSuite() {
    ServerTest::SetUpTestSuite();
    ::setenv("HEARTHLINE_SERVER_URL", server_->url().c_str(), 1);
    ::setenv("HEARTHLINE_CA_FILE", server_->ca_file().c_str(), 1);
    ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", server_->settings().at("HEARTHLINE_ISSUER_PUBLIC_KEY").c_str(), 1);
    runtime_ = hl::rt::Runtime::create(2).value().release();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    ServerTest::TearDownTestSuite();
    ::unsetenv("HEARTHLINE_SERVER_URL");
    ::unsetenv("HEARTHLINE_CA_FILE");
    ::unsetenv("HEARTHLINE_ISSUER_PUBLIC_KEY");
  }

  // A fresh seat with its own data folder.
  Identity seat(const TempDir& folder) {
    ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
    auto identity = Identity::prepare();
    if (!identity) ADD_FAILURE() << identity.error().display();
    return std::move(identity).value();
  }

  hl::Result<Value> ask(const Identity& identity, const std::string& route, Value body = Value::object()) {
    return runtime_->block_on(identity.request(route, std::move(body)));
  }
  Value ok(const Identity& identity, const std::string& route, Value body = Value::object()) {
    auto reply = ask(identity, route, std::move(body));
    EXPECT_TRUE(reply.ok()) << route << ": " << (reply.ok() ? "" : reply.error().display());
    return reply.ok() ? *reply : Value();
  }
  Value call_entry(const Identity& identity, const std::string& id) {
    Value reply = ok(identity, "/v2/poll");
    for (const Value& e : reply["calls"])
      if (e["id"] == id) return e;
    return nullptr;
  }

  static hl::rt::Runtime* runtime_;
  TempDir alice_dir_, bob_dir_;
};
hl::rt::Runtime* ProgramClientTest::runtime_ = nullptr;

Value pair_body(const std::string& code, const std::string& name, const std::string& peer = "") {
  return Value{{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}};
}

TEST_F(ProgramClientTest, TwoSeatsPairPollAndCall) {
  Identity alice = seat(alice_dir_);
  Identity bob = seat(bob_dir_);
  Value first = ok(alice, "/v2/poll");
  EXPECT_EQ(first["calls"], Value::array());
  EXPECT_EQ(first["contacts"], Value::array());

  std::string code = ok(alice, "/v2/pair/create", pair_body("", "Alice"))["code"];
  Value preview = ok(bob, "/v2/pair/preview", pair_body(code, "Bob"));
  EXPECT_EQ(preview["peer"], alice.installation_id());
  Value accepted = ok(bob, "/v2/pair/accept", pair_body(code, "Bob", preview["peer"]));
  EXPECT_EQ(accepted["contacts"][0]["peer"], alice.installation_id());
  EXPECT_EQ(ok(alice, "/v2/poll")["contacts"][0]["peer"], bob.installation_id());

  Value offer{{"sdp", "v=0\r\n"}, {"type", "offer"}};
  Value answer{{"sdp", "v=0\r\n"}, {"type", "answer"}};
  std::string id = ok(alice, "/v2/call", {{"offer", offer}, {"recipient", bob.installation_id()}})["call_id"];
  EXPECT_EQ(call_entry(bob, id)["state"], "ringing");
  ok(bob, "/v2/answer", {{"answer", answer}, {"call_id", id}});
  EXPECT_EQ(call_entry(alice, id)["state"], "connecting");
  ok(alice, "/v2/connected", {{"call_id", id}});
  ok(bob, "/v2/connected", {{"call_id", id}});
  EXPECT_EQ(call_entry(alice, id)["state"], "connected");
  ok(alice, "/v2/hangup", {{"call_id", id}});
  EXPECT_EQ(call_entry(bob, id)["state"], "ended");
  ok(bob, "/v2/hangup", {{"call_id", id}});
  EXPECT_EQ(ok(bob, "/v2/missed")["missed"], Value::array());
}

TEST_F(ProgramClientTest, ACallerWhoGivesUpLeavesAMissedCall) {
  Identity alice = seat(alice_dir_);
  Identity bob = seat(bob_dir_);
  Value offer{{"sdp", "v=0\r\n"}, {"type", "offer"}};
  std::string id = ok(alice, "/v2/call", {{"offer", offer}, {"recipient", bob.installation_id()}})["call_id"];
  ok(alice, "/v2/hangup", {{"call_id", id}});
  Value missed = ok(bob, "/v2/missed");
  ASSERT_EQ(missed["missed"].size(), 1u);
  EXPECT_EQ(missed["missed"][0]["caller"], alice.installation_id());
  EXPECT_EQ(ok(bob, "/v2/missed/clear")["cleared"], true);
  EXPECT_EQ(ok(bob, "/v2/missed")["missed"], Value::array());
}

TEST_F(ProgramClientTest, TheProgramAsksForAnIntroductionAndStoresItVerified) {
  Identity alice = seat(alice_dir_);  // leaves LOCALAPPDATA on alice's folder
  auto stored = runtime_->block_on(introduction_client::request_secure_introduction());
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(stored->introduction.introduction.from_seat_id, alice.installation_id());
  EXPECT_TRUE(std::filesystem::exists(stored->json_path));
  EXPECT_TRUE(std::filesystem::exists(stored->svg_path));
}

TEST_F(ProgramClientTest, RefusalsArriveAsTheProgramsErrors) {
  Identity alice = seat(alice_dir_);
  auto refused = ask(alice, "/v2/pair/preview", pair_body("NO-SUCH-CODE", "Alice"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), hl::Error::Kind::Api);
  EXPECT_EQ(refused.error().text(), "pair_code_invalid");

  // The same installation identifier with a new device key: the server keeps the first key.
  TempDir copy;
  auto beta = std::filesystem::path(copy.path()) / hl::os::PRODUCT_FOLDER / product_data::BETA_FOLDER;
  std::filesystem::create_directories(beta);
  std::filesystem::copy_file(std::filesystem::path(alice_dir_.path()) / hl::os::PRODUCT_FOLDER /
                                 product_data::BETA_FOLDER / voice_identity::INSTALLATION_ID_FILE,
                             beta / voice_identity::INSTALLATION_ID_FILE);
  Identity rekeyed = seat(copy);
  ASSERT_EQ(rekeyed.installation_id(), alice.installation_id());
  auto bound = ask(rekeyed, "/v2/poll");
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().text(), "key_already_bound");
  EXPECT_EQ(bound.error().display(), voice_identity::KEY_ALREADY_BOUND_TEXT);
}

}  // namespace
