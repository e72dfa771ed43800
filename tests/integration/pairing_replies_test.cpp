// The pairing actions on reply shapes that hearthline-signal never sends, from a
// small HTTPS server whose replies the test chooses.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "contacts/pairing.hpp"
#include "contacts/pairing_actions.hpp"
#include "contacts/pending_contacts.hpp"
#include "tests/contacts/fixtures.hpp"
#include "tests/startup/https_server.hpp"

namespace {

using hl::json::Value;
using pairing_actions::Action;

constexpr std::string_view kFailed = "Could not complete pairing. Check your connection and retry. Details: ";

class PairingReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    https_.server().Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.path);
      const auto found = replies_.find(request.path);
      response.status = found == replies_.end() ? 404 : found->second.first;
      response.set_content(found == replies_.end() ? R"({"error":"unexpected"})" : found->second.second,
                           "application/json");
    });
    https_.start();
    ::setenv("HEARTHLINE_SERVER_URL", https_.base_url().c_str(), 1);
    ::setenv("HEARTHLINE_CA_FILE", https_.certificate().c_str(), 1);
  }
  void answer(const std::string& route, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    replies_[route] = {status, body};
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }
  static std::string sentence(const pairing_actions::Reply& r) {
    if (const auto* s = std::get_if<std::string>(&r.result)) return *s;
    return "succeeded: " + std::get<Value>(r.result).dump();
  }
  static Value row(const std::string& code) {
    const auto rows = pending_contacts::load();
    if (rows.ok())
      for (const auto& r : *rows)
        if (r.value("code", "") == code) return r;
    return Value();
  }

  fixtures::Seat seat_;
  startup_test::HttpsServer https_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<std::string> asked_;
};

TEST_F(PairingReplies, CreateKeepsOnlyAnExpiryThatIsASignedInteger) {
  const struct {
    const char* expires;
    Value stored;
  } cases[] = {
      {"1.5", 0},
      {"\"x\"", 0},
      {"9223372036854775808", 0},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-5", -5},
      {"null", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "code-" + std::to_string(++n);
    answer("/v2/pair/create",
           200, R"({"code":")" + code + R"(","expires":)" + c.expires + R"(,"invitation_id":"inv-)" + code + "\"}");
    const auto r = pairing_actions::run({"create", "", "Ann", "", "Bob"});
    ASSERT_TRUE(std::holds_alternative<Value>(r.result)) << c.expires << ": " << sentence(r);
    const Value stored = row(code);
    ASSERT_TRUE(stored.is_object()) << c.expires;
    EXPECT_EQ(stored["expires"], c.stored) << c.expires;
    EXPECT_TRUE(stored["expires"].is_number_integer()) << c.expires;
  }
}

TEST_F(PairingReplies, AcceptedStatusWhosePollFailsLeavesTheRow) {
  ASSERT_TRUE(pending_contacts::add("Bob", "c1", 0, "inv-1").ok());
  answer("/v2/pair/status", 200, R"({"accepted":true,"peer":"install-peer"})");
  answer("/v2/poll", 503, R"({"error":"maintenance"})");
  const auto r = pairing_actions::run({"status", "c1", "", "", ""});
  EXPECT_EQ(sentence(r), std::string(kFailed) + "maintenance");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v2/pair/status", "/v2/poll"}));
  EXPECT_EQ(row("c1")["state"], "pending");
  EXPECT_FALSE(std::filesystem::exists(*pairing::path()));

  // Once the poll answers, the same status reply accepts the row.
  answer("/v2/poll", 200, R"({"calls":[],"contacts":[{"name":"P","peer":"install-peer"}]})");
  const auto again = pairing_actions::run({"status", "c1", "", "", ""});
  ASSERT_TRUE(std::holds_alternative<Value>(again.result)) << sentence(again);
  EXPECT_EQ(row("c1")["state"], "accepted");
}

TEST_F(PairingReplies, RevokeRepliesThatDoNotConfirmKeepTheRow) {
  ASSERT_TRUE(pending_contacts::add("Bob", "c1", 0, "inv-1").ok());
  const struct {
    const char* reply;
    std::string_view error;
  } refused[] = {
      {R"({"accepted":false})", pairing_actions::NOT_DELETED},
      {R"({"inactive":"yes","accepted":false})", pairing_actions::NOT_DELETED},
      {R"({"inactive":true,"accepted":"no"})", pairing_actions::NOT_DELETED},
      {R"({"inactive":true,"accepted":true})", pairing_actions::INCOMPLETE_RESPONSE},
      {R"({"inactive":true,"accepted":true,"contacts":{}})", pairing_actions::INCOMPLETE_RESPONSE},
  };
  for (const auto& c : refused) {
    answer("/v2/pair/revoke", 200, c.reply);
    const auto r = pairing_actions::run({"revoke", "c1", "", "", ""});
    EXPECT_EQ(sentence(r), std::string(kFailed) + std::string(c.error)) << c.reply;
    EXPECT_EQ(row("c1")["state"], "pending") << c.reply;
  }
  EXPECT_FALSE(std::filesystem::exists(*pairing::path()));

  answer("/v2/pair/revoke", 200, R"({"inactive":true,"accepted":false})");
  const auto removed = pairing_actions::run({"revoke", "c1", "", "", ""});
  ASSERT_TRUE(std::holds_alternative<Value>(removed.result)) << sentence(removed);
  EXPECT_TRUE(row("c1").is_null());
  EXPECT_FALSE(std::filesystem::exists(*pairing::path()));
}

}  // namespace
