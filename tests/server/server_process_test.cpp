// The hearthline-signal process: its settings, start and clean stop, the
// release feed, and the state it keeps across a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "server/signal_protocol.hpp"
#include "startup/signal_routes.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Reply;
using signal_harness::Seat;
using signal_harness::Server;
using signal_harness::Value;

TEST(ServerProcess, PrintsTheClientSettingsAndKeepsItsIssuerKey) {
  Server server;
  auto settings = server.settings();
  EXPECT_EQ(settings.size(), 6u);
  EXPECT_EQ(settings["HEARTHLINE_SERVER_URL"], server.url());
  EXPECT_EQ(settings["HEARTHLINE_CA_FILE"], server.ca_file());
  EXPECT_EQ(settings["HEARTHLINE_SIGNING_CONTEXT"], signal_harness::default_context());
  EXPECT_EQ(settings["HEARTHLINE_STUN_HOST"], server.host());
  EXPECT_EQ(settings["HEARTHLINE_DOWNLOADS_URL"], server.url() + "/downloads");
  auto key = hl::crypto::base64_decode(settings["HEARTHLINE_ISSUER_PUBLIC_KEY"]);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat(server.ca_file().c_str(), &st), 0);
  ASSERT_EQ(::stat((server.data_dir() + "/ca-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server.settings()["HEARTHLINE_ISSUER_PUBLIC_KEY"], settings["HEARTHLINE_ISSUER_PUBLIC_KEY"]);
}

TEST(ServerProcess, StopsCleanlyOnTermAndInterrupt) {
  Server server;
  server.start();
  int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  server.start();
  Seat seat;
  EXPECT_EQ(seat.request(server, "/v2/poll").status, 200);
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcess, ReleaseFeedOffersTheGivenVersion) {
  Server server({"--release-version", "0.7.0"});
  server.start();
  Reply feed = server.get("/downloads/hearthline-releases-v1.json");
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_EQ(feed.json["schema"], 1);
  EXPECT_EQ(feed.json["channel"], "beta");
  const Value& release = feed.json["releases"]["windows-x86_64"];
  EXPECT_EQ(release["version"], "0.7.0");
  EXPECT_EQ(release["url"], server.url() + "/downloads/HearthlineSetup-0.7.0.exe");
  std::string sha = release["sha256"].get<std::string>();
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ServerProcess, WithoutAReleaseTheFeedIsMissing) {
  Server server;
  server.start();
  Reply feed = server.get("/downloads/hearthline-releases-v1.json");
  EXPECT_EQ(feed.status, 404);
  EXPECT_EQ(feed.error(), "no_release");
}

TEST(ServerProcess, RefusesABadCommandLine) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--listen", "nowhere"}, {"--release-version", "0.6.09"}, {"--stun-port", "0"}, {"--bogus"}}) {
    Server server(args);
    EXPECT_THROW(server.start(), std::runtime_error) << args[0];
  }
}

TEST(ServerProcess, ARestartKeepsSeatsContactsCodesAndMissedCalls) {
  Server server;
  server.start();
  Seat alice, bob, impostor;
  auto pair = [&](const Seat& s, const std::string& action, const std::string& code, const std::string& name,
                  const std::string& peer = "") {
    return s.request(server, "/v2/pair/" + action,
                     {{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}});
  };
  std::string used = pair(alice, "create", "", "Alice").json["code"];
  ASSERT_EQ(pair(bob, "accept", used, "Bob", alice.id()).status, 200);
  std::string open_code = pair(alice, "create", "", "Alice").json["code"];
  Value offer{{"sdp", "v=0"}, {"type", "offer"}};
  std::string call_id = bob.request(server, "/v2/call", {{"offer", offer}, {"recipient", alice.id()}}).json["call_id"];
  ASSERT_EQ(bob.request(server, "/v2/hangup", {{"call_id", call_id}}).status, 200);
  std::string entitlement = alice.request(server, "/v1/introduction/create").json["seat_entitlement_id"];
  Value contacts = alice.request(server, "/v2/poll").json["contacts"];
  ASSERT_EQ(contacts.size(), 1u);

  ASSERT_EQ(server.stop(), 0);
  server.start();

  EXPECT_EQ(alice.request(server, "/v2/poll").json["contacts"], contacts);
  Value missed = alice.request(server, "/v2/missed").json["missed"];
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0]["id"], call_id);
  EXPECT_EQ(pair(alice, "status", used, "").json["peer"], bob.id());
  EXPECT_EQ(pair(bob, "preview", open_code, "Bob").json["name"], "Alice");
  EXPECT_EQ(alice.request(server, "/v1/introduction/create").json["seat_entitlement_id"], entitlement);
  // The key stays bound to the seat.
  signal_harness::Envelope e;
  e.route = "/v2/poll";
  Value payload{{"body", Value::object()}, {"installation_id", alice.id()}, {"nonce", hl::crypto::uuid_v4()},
                {"route", "/v2/poll"},     {"timestamp", signal_harness::unix_now()}, {"version", 2}};
  Reply refused = server.post("/v2/poll", impostor.signed_payload(hl::json::compact(payload)),
                              {{"Hearthline-Public-Key", impostor.public_key_b64()}});
  EXPECT_EQ(refused.error(), "key_already_bound");
}

TEST(ServerProcess, AgreesWithTheProgramOnRoutesAndCodes) {
  EXPECT_EQ(signal_protocol::POLL, signal_routes::POLL);
  EXPECT_EQ(signal_protocol::CALL, signal_routes::CALL);
  EXPECT_EQ(signal_protocol::ANSWER, signal_routes::ANSWER);
  EXPECT_EQ(signal_protocol::CONNECTED, signal_routes::CONNECTED);
  EXPECT_EQ(signal_protocol::DECLINE, signal_routes::DECLINE);
  EXPECT_EQ(signal_protocol::HANGUP, signal_routes::HANGUP);
  EXPECT_EQ(signal_protocol::MISSED, signal_routes::MISSED);
  EXPECT_EQ(signal_protocol::MISSED_CLEAR, signal_routes::MISSED_CLEAR);
  EXPECT_EQ(signal_protocol::PAIR_PREFIX, signal_routes::PAIR_PREFIX);
  EXPECT_EQ(signal_protocol::INTRODUCTION_CREATE, signal_routes::INTRODUCTION_CREATE);
  EXPECT_EQ(signal_protocol::ENVELOPE_VERSION, signal_routes::ENVELOPE_VERSION);
  EXPECT_EQ(signal_protocol::PUBLIC_KEY_HEADER, signal_routes::PUBLIC_KEY_HEADER);
  EXPECT_EQ(signal_protocol::error::REQUEST_TIME, signal_routes::ERROR_REQUEST_TIME);
  EXPECT_EQ(signal_protocol::error::KEY_ALREADY_BOUND, signal_routes::ERROR_KEY_ALREADY_BOUND);
}

}  // namespace
