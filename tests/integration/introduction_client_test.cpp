// The introduction client's reply as the server sent it: stored byte for byte
// whatever its formatting, refusals answered with the server's status and text
// before anything is parsed. Against hearthline-signal and a small HTTPS server
// whose replies the test chooses.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "contacts/introduction_client.hpp"
#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/contacts/fixtures.hpp"
#include "tests/startup/https_server.hpp"
#include "two_seats.hpp"

namespace {

using two_seats::read_file;

class IntroductionClient : public two_seats::TwoSeats {
 protected:
  void SetUp() override {
    TwoSeats::SetUp();
    auto runtime = hl::rt::Runtime::create(2);
    ASSERT_TRUE(runtime.ok()) << runtime.error().display();
    runtime_ = std::move(*runtime);
    https_.server().Post(std::string(signal_routes::INTRODUCTION_CREATE),
                         [this](const httplib::Request&, httplib::Response& response) {
                           std::lock_guard lock(mutex_);
                           response.status = status_;
                           response.set_content(body_, "application/json");
                         });
    https_.start();
  }

  // This process is seat A, asking the test server instead of hearthline-signal.
  std::string seat_on_test_server() {
    become("A");
    auto identity = voice_identity::Identity::prepare();
    EXPECT_TRUE(identity.ok()) << identity.error().display();
    ::setenv("HEARTHLINE_SERVER_URL", https_.base_url().c_str(), 1);
    ::setenv("HEARTHLINE_CA_FILE", https_.certificate().c_str(), 1);
    ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", fixtures::issuer_public_b64().c_str(), 1);
    return identity.ok() ? identity->installation_id() : std::string();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  hl::Result<introduction_client::PersistedIntroduction> request() {
    return runtime_->block_on(introduction_client::request_secure_introduction());
  }
  std::filesystem::path outbound() const { return folder("A") / "Hearthline" / "Introductions" / "Outbound"; }

  startup_test::HttpsServer https_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
  std::mutex mutex_;
  int status_ = 500;
  std::string body_;
};

// An introduction of the seat, signed with the test issuer key, in the member order given.
nlohmann::ordered_json introduction_of(const std::string& seat, const std::string& id, bool reversed) {
  auto in = fixtures::signed_introduction(seat);
  in.introduction.introduction_id = id;
  fixtures::sign(in);
  const auto& s = in.introduction;
  nlohmann::ordered_json statement;
  if (reversed) {
    statement = {{"nonce", s.nonce}, {"expires_at_unix", s.expires_at_unix}, {"issued_at_unix", s.issued_at_unix},
                 {"purpose", s.purpose}, {"from_seat_id", s.from_seat_id}, {"introduction_id", s.introduction_id},
                 {"schema", s.schema}};
    return {{"signature_b64", in.signature_b64}, {"seat_entitlement_id", in.seat_entitlement_id},
            {"kyr_issuer_id", in.kyr_issuer_id}, {"introduction", statement}};
  }
  statement = {{"schema", s.schema}, {"introduction_id", s.introduction_id}, {"from_seat_id", s.from_seat_id},
               {"purpose", s.purpose}, {"issued_at_unix", s.issued_at_unix},
               {"expires_at_unix", s.expires_at_unix}, {"nonce", s.nonce}};
  return {{"introduction", statement}, {"kyr_issuer_id", in.kyr_issuer_id},
          {"seat_entitlement_id", in.seat_entitlement_id}, {"signature_b64", in.signature_b64}};
}

TEST_F(IntroductionClient, StoredBytesAreTheServersText) {
  const std::string seat = seat_on_test_server();
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"pretty-printed with a trailing line feed", introduction_of(seat, "intro-pretty", false).dump(2) + "\n"},
      {"other member order", introduction_of(seat, "intro-reversed", true).dump()},
      {"spaces and CR LF", " " + introduction_of(seat, "intro-spaced", true).dump(1, '\t') + "\r\n"},
  };
  for (const auto& c : cases) {
    answer(201, c.body);
    auto stored = request();
    ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.error().diagnostic();
    EXPECT_EQ(read_file(stored->json_path), c.body) << c.name;
    EXPECT_EQ(read_file(stored->svg_path), *introduction_client::qr_svg(c.body)) << c.name;
  }
}

TEST_F(IntroductionClient, RefusalsCarryTheServersStatusAndText) {
  seat_on_test_server();
  const std::string long_text = "\x1b[2J\x1b]0;owned\x07" + std::string(10000, 'x') + "\xc2\x9b" + "1m";
  const std::string replacement = "\xef\xbf\xbd";
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, "  busy\n", "INTRODUCTION_HTTP_ERROR:500:busy"},
      {404, "<html><body>no</body></html>", "INTRODUCTION_HTTP_ERROR:404:<html><body>no</body></html>"},
      {409, R"({"error":"key_already_bound"})", R"(INTRODUCTION_HTTP_ERROR:409:{"error":"key_already_bound"})"},
      {502, "\xff bad\tbytes", "INTRODUCTION_HTTP_ERROR:502:" + replacement + " bad" + replacement + "bytes"},
      {503, "", "INTRODUCTION_HTTP_ERROR:503:"},
      // Cut to 512 characters, every control character replaced: nothing reaches a terminal.
      {403, long_text,
       "INTRODUCTION_HTTP_ERROR:403:" + replacement + "[2J" + replacement + "]0;owned" + replacement +
           std::string(512 - 14, 'x')},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto refused = request();
    ASSERT_FALSE(refused.ok()) << c.status;
    EXPECT_EQ(refused.error().kind(), hl::Error::Kind::Other) << c.status;
    EXPECT_EQ(refused.error().text(), c.error) << c.status;
  }
  EXPECT_FALSE(std::filesystem::exists(outbound()));

  // A 2xx body that is no introduction is the reader's error.
  answer(200, "busy");
  EXPECT_EQ(request().error().kind(), hl::Error::Kind::Json);
  EXPECT_FALSE(std::filesystem::exists(outbound()));
}

// The invitation file role ends with the program's own code for a refusal, whatever the server wrote.
TEST_F(IntroductionClient, InvitationFileCodeIgnoresTheServersText) {
  seat_on_test_server();
  for (const std::string body : {"busy", "Expired", "INVITATION_EMPTY", "SELF_CONTACT_NOT_PERMITTED"}) {
    answer(500, body);
    startup_test::ProcessOptions options;
    for (const auto& [name, value] : settings_) options.environment[name] = value;
    options.environment["LOCALAPPDATA"] = folder("A").string();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["HEARTHLINE_SERVER_URL"] = https_.base_url();
    options.environment["HEARTHLINE_CA_FILE"] = https_.certificate().string();
    const auto target = folder("A") / ("to-" + body + ".hearthline");
    const auto run = startup_test::run_hearthline({"create-invitation-file", target.string()}, options);
    EXPECT_EQ(run.exit_code, 32) << body << "\n" << run.err;
    EXPECT_FALSE(std::filesystem::exists(target)) << body;
  }
}

// hearthline-signal refuses a seat whose identifier is bound to another key: the
// refusal comes back with the server's status and text.
TEST_F(IntroductionClient, RefusalOfTheSignalServer) {
  const auto made = role("A", {"introduction"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string stored = read_file(two_seats::lines(made.out)["INTRODUCTION_JSON_PATH"]);
  EXPECT_TRUE(stored.starts_with("{\"introduction\":{")) << stored;
  // A new key for the same identifier: the server keeps the first one.
  std::filesystem::remove(folder("A") / "Hearthline" / "Voice" / "device-key.dpapi");
  std::filesystem::remove(folder("A") / "Hearthline" / "Voice" / "device-binding.json");
  const auto refused = role("A", {"introduction"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find(R"(INTRODUCTION_HTTP_ERROR:409:{\"error\":\"key_already_bound\"})"), std::string::npos)
      << refused.err;
  EXPECT_EQ(two_seats::after_banner(refused.out), "ROLE=introduction\n");
}

}  // namespace
