// The hearthline-signal process: its settings, start and clean stop, the
// release feed, and the state it keeps across a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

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

// One member per platform, each with its own download address; a given setup file is
// served at every one of them.
TEST(ServerProcess, ReleaseFeedOffersTheGivenVersionForEveryPlatform) {
  signal_harness::TempDir folder;
  const std::string setup = folder.path() + "/setup.bin";
  std::ofstream(setup) << "setup bytes";
  const std::string setup_sha = hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes(std::string("setup bytes"))));
  struct Platform {
    std::string member, download;
  };
  const Platform platforms[] = {{"windows-x86_64", "/downloads/HearthlineSetup-0.7.0.exe"},
                                {"linux-x86_64", "/downloads/hearthline-0.7.0-linux-x86_64.tar.gz"}};
  for (bool with_file : {false, true}) {
    std::vector<std::string> args{"--release-version", "0.7.0"};
    if (with_file) args.insert(args.end(), {"--release-file", setup});
    Server server(args);
    server.start();
    Reply feed = server.get("/downloads/hearthline-releases-v1.json");
    ASSERT_EQ(feed.status, 200) << feed.body;
    EXPECT_EQ(feed.json["schema"], 1);
    EXPECT_EQ(feed.json["channel"], "beta");
    EXPECT_EQ(feed.json["releases"].size(), 2u);
    for (const Platform& platform : platforms) {
      SCOPED_TRACE(platform.member + (with_file ? " with a setup file" : ""));
      const Value& release = feed.json["releases"][platform.member];
      EXPECT_EQ(release["version"], "0.7.0");
      EXPECT_EQ(release["url"], server.url() + platform.download);
      std::string sha = release["sha256"].get<std::string>();
      EXPECT_EQ(sha.size(), 64u);
      EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
      const Reply download = server.get(platform.download);
      if (with_file) {
        EXPECT_EQ(sha, setup_sha);
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.body, "setup bytes");
      } else {
        EXPECT_EQ(download.status, 404);
      }
    }
  }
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

TEST(ServerProcess, ADamagedSeedFromAnOlderStartIsReportedAndKept) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""}, {"half written", std::string(16, 'k')}, {"too long", std::string(33, 'k')}};
  for (const auto& c : cases) {
    Server server;
    const std::string seed = server.data_dir() + "/issuer-ed25519.seed";
    std::ofstream(seed, std::ios::binary) << c.bytes;
    const auto run = server.run({"--print-settings"});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_NE(run.err.find("Issuer key file is damaged (" + std::to_string(c.bytes.size()) + " bytes, expected 32)"),
              std::string::npos)
        << c.name << ": " << run.err;
    EXPECT_NE(run.err.find("Restore it from a backup"), std::string::npos) << c.name << ": " << run.err;
    EXPECT_THROW(server.start(), std::runtime_error) << c.name;
    std::ifstream in(seed, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.name;
  }
}

TEST(ServerProcess, DataFolderAndFilesArePrivateAlsoWhenTheyExistedBefore) {
  namespace fs = std::filesystem;
  Server server;
  const fs::path folder = server.data_dir();
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  const auto check = [&](const char* when) {
    EXPECT_EQ(mode(folder), 0700u) << when;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name == "server.log") continue;  // the harness's own
      names.insert(name);
      EXPECT_EQ(mode(entry.path()), 0600u) << when << ": " << name;
    }
    for (const char* expected : {"issuer-ed25519.seed", "signal.sqlite3", "ca.pem", "ca-key.pem", "server.pem",
                                 "server-key.pem"})
      EXPECT_TRUE(names.contains(expected)) << when << ": " << expected;
  };
  Seat seat;
  server.start();
  ASSERT_EQ(seat.request(server, "/v2/poll").status, 200);
  check("fresh");
  ASSERT_EQ(server.stop(), 0);

  // As an older start left it: a shared folder and readable files.
  fs::permissions(folder, static_cast<fs::perms>(0755));
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != "server.log") fs::permissions(entry.path(), static_cast<fs::perms>(0644));
  server.start();
  ASSERT_EQ(seat.request(server, "/v2/poll").status, 200);
  check("after a restart");
}

}  // namespace
