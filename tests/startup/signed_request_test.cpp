// Signed requests against a local HTTPS server: the envelope's exact bytes and
// signature, the reply size limits, status handling and the ApiError texts.
#include "startup/voice_identity.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/task.hpp"
#include "startup/settings.hpp"
#include "startup/signal_routes.hpp"
#include "tests/startup/data_folder.hpp"
#include "tests/startup/https_server.hpp"

namespace {

using startup_test::DataFolder;
using startup_test::HttpsServer;
using voice_identity::Identity;
using Clock = std::chrono::steady_clock;

struct Received {
  std::string path;
  std::string body;
  std::string content_type;
  std::string public_key;
};

// One reply shape per route of the test server.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
};

class SignedRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Post(R"(/.*)", [this](const httplib::Request& request,
                                           httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back({request.path, request.body,
                             request.get_header_value("Content-Type"),
                             request.get_header_value(std::string(signal_routes::PUBLIC_KEY_HEADER))});
      }
      handle(request.path, response);
    });
    server_.start();
    setenv_saved("HEARTHLINE_SERVER_URL", server_.base_url());
    setenv_saved("HEARTHLINE_CA_FILE", server_.certificate().string());
    auto prepared = Identity::prepare();
    ASSERT_TRUE(prepared) << prepared.error().display();
    identity_.emplace(std::move(*prepared));
    auto runtime = hl::rt::Runtime::create(2);
    ASSERT_TRUE(runtime) << runtime.error().display();
    runtime_ = std::move(*runtime);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void setenv_saved(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  virtual void handle(const std::string& path, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const Reply& reply = replies_.count(path) ? replies_[path] : default_reply_;
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
  }

  void reply(const std::string& route, Reply r) {
    std::lock_guard lock(mutex_);
    replies_[route] = std::move(r);
  }

  hl::Result<hl::json::Value> request(const std::string& route, hl::json::Value body) {
    return runtime_->block_on(identity_->request(route, std::move(body)));
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  HttpsServer server_;
  DataFolder data_;
  std::optional<Identity> identity_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
  std::mutex mutex_;
  std::vector<Received> received_;
  std::map<std::string, Reply> replies_;
  Reply default_reply_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string decode_text(const std::string& b64) {
  auto bytes = hl::crypto::base64_decode(b64);
  EXPECT_TRUE(bytes) << b64;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST_F(SignedRequest, EnvelopeIsCanonicalAndSignedWithTheDeviceKey) {
  reply("/v2/poll", {200, R"({"calls":[],"contacts":[]})"});
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto result = request("/v2/poll", hl::json::Value::object());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, hl::json::parse(R"({"calls":[],"contacts":[]})").value());

  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v2/poll");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[0].public_key, hl::crypto::base64_encode(identity_->public_key()));

  std::smatch posted;
  ASSERT_TRUE(std::regex_match(got[0].body, posted,
                               std::regex(R"re(\{"payload_b64":"([A-Za-z0-9+/=]+)",)re"
                                          R"re("signature_b64":"([A-Za-z0-9+/=]{86}==)"\})re")))
      << got[0].body;
  const std::string payload = decode_text(posted[1]);
  std::smatch fields;
  ASSERT_TRUE(std::regex_match(
      payload, fields,
      std::regex(R"re(\{"body":\{\},"installation_id":"([^"]+)",)re"
                 R"re("nonce":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)re"
                 R"re("route":"/v2/poll","timestamp":([0-9]+),"version":2\})re")))
      << payload;
  EXPECT_EQ(fields[1], identity_->installation_id());
  const long long timestamp = std::stoll(fields[2]);
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, before + 10);

  const std::string signature_bytes = decode_text(posted[2]);
  ASSERT_EQ(signature_bytes.size(), 64u);
  hl::crypto::Signature signature;
  std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
  std::string message = settings::signing_context();
  message.push_back('\0');
  message += payload;
  EXPECT_TRUE(hl::crypto::verify(identity_->public_key(), hl::crypto::as_bytes(message), signature));
  // Signed over the context: the bare payload does not verify.
  EXPECT_FALSE(hl::crypto::verify(identity_->public_key(), hl::crypto::as_bytes(payload), signature));
}

TEST_F(SignedRequest, BodyMembersAreSortedAndEveryRequestIsFresh) {
  hl::json::Value body;
  body["zeta"] = 1;
  body["alpha"] = {{"y", "two"}, {"b", hl::json::Value::array({3, "\"q\"\n"})}};
  ASSERT_TRUE(request("/v2/call", body));
  ASSERT_TRUE(request("/v2/call", body));
  const auto got = received();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> payloads;
  for (const auto& r : got) {
    std::smatch posted;
    ASSERT_TRUE(std::regex_search(r.body, posted, std::regex(R"re("payload_b64":"([^"]+)")re")));
    payloads.push_back(decode_text(posted[1]));
    EXPECT_EQ(payloads.back().rfind(R"({"body":{"alpha":{"b":[3,"\"q\"\n"],"y":"two"},"zeta":1},)", 0),
              0u)
        << payloads.back();
  }
  EXPECT_NE(payloads[0], payloads[1]);
  EXPECT_NE(got[0].body, got[1].body);
}

TEST_F(SignedRequest, StatusAndErrorCodes) {
  struct Case {
    std::string route;
    Reply reply;
    hl::Error::Kind kind;
    std::string code;     // Api: the code callers test
    std::string display;  // Api: the text users see
  };
  const std::vector<Case> cases = {
      {"/a", {409, R"({"error":"key_already_bound"})"}, hl::Error::Kind::Api, "key_already_bound",
       std::string(voice_identity::KEY_ALREADY_BOUND_TEXT)},
      {"/b", {401, R"({"error":"request_time","detail":1})"}, hl::Error::Kind::Api, "request_time",
       std::string(voice_identity::REQUEST_TIME_TEXT)},
      {"/c", {403, R"({"error":"pair_code_unknown"})"}, hl::Error::Kind::Api, "pair_code_unknown",
       "pair_code_unknown"},
      {"/d", {400, R"({"error":42})"}, hl::Error::Kind::Api, "request_failed", "request_failed"},
      {"/e", {500, "[]"}, hl::Error::Kind::Api, "request_failed", "request_failed"},
      {"/f", {404, R"({"message":"no"})"}, hl::Error::Kind::Api, "request_failed", "request_failed"},
      {"/g", {302, "\"elsewhere\""}, hl::Error::Kind::Api, "request_failed", "request_failed"},
      {"/h", {502, "<html><body>Bad gateway</body></html>", "text/html"}, hl::Error::Kind::Json, "",
       ""},
      {"/i", {200, ""}, hl::Error::Kind::Json, "", ""},
      {"/j", {200, "{} {}"}, hl::Error::Kind::Json, "", ""},
  };
  for (const Case& c : cases) {
    reply(c.route, c.reply);
    auto result = request(c.route, hl::json::Value::object());
    ASSERT_FALSE(result) << c.route;
    EXPECT_EQ(result.error().kind(), c.kind) << c.route << " " << result.error().diagnostic();
    if (c.kind == hl::Error::Kind::Api) {
      EXPECT_EQ(result.error().text(), c.code) << c.route;
      EXPECT_EQ(result.error().display(), c.display) << c.route;
    }
  }
}

TEST_F(SignedRequest, SuccessfulRepliesOfAnyJsonType) {
  for (const std::string text : {"[1,2]", "\"ok\"", "null", "  {\"a\":1}\n", "7"}) {
    reply("/v2/answer", {201, text});
    auto result = request("/v2/answer", {{"call_id", "c"}});
    ASSERT_TRUE(result) << text << ": " << result.error().display();
    EXPECT_EQ(*result, hl::json::parse(text).value()) << text;
  }
}

TEST_F(SignedRequest, RawRequestHandsBackStatusAndBodyUnparsed) {
  for (const Reply& r : {Reply{500, "  busy\n", "text/plain"}, Reply{201, "{\n  \"b\": 1,\n  \"a\": 2\n}\n"}}) {
    reply("/v1/introduction/create", r);
    auto got = runtime_->block_on(identity_->raw_request("/v1/introduction/create", hl::json::Value::object()));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->body, r.body);
  }
  // Signed like every other request.
  const auto posted = received();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].public_key, hl::crypto::base64_encode(identity_->public_key()));
  EXPECT_TRUE(posted[0].body.starts_with("{\"payload_b64\":\"")) << posted[0].body;
}

// The reply size limits, declared and received, with 2,000,000 bytes allowed.
class SignedRequestLimits : public SignedRequest {
 protected:
  void handle(const std::string& path, httplib::Response& response) override {
    constexpr std::size_t limit = voice_identity::RESPONSE_LIMIT;
    // A JSON string of exactly n bytes.
    auto json_string = [](std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
    if (path == "/declared-over") {
      // Declares one byte too many and then sends nothing: only the declaration may decide.
      response.set_content_provider(
          limit + 1, "application/json", [this](std::size_t, std::size_t, httplib::DataSink&) {
            server_.stall(std::chrono::seconds(10));
            return false;
          });
    } else if (path == "/declared-exact") {
      response.set_content(json_string(limit), "application/json");
    } else if (path == "/chunked-over" || path == "/chunked-exact") {
      const std::size_t total = path == "/chunked-over" ? limit + 1 : limit;
      auto text = std::make_shared<std::string>(json_string(total));
      response.set_chunked_content_provider(
          "application/json", [text](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(65536, text->size() - offset);
            sink.write(text->data() + offset, n);
            if (offset + n == text->size()) sink.done();
            return true;
          });
    } else if (path == "/silent") {
      server_.stall(std::chrono::seconds(12));
      response.set_content("{}", "application/json");
    }
  }
};

TEST_F(SignedRequestLimits, DeclaredAndStreamedLengths) {
  auto started = Clock::now();
  auto declared = request("/declared-over", hl::json::Value::object());
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().display(), voice_identity::SIGNALING_RESPONSE_TOO_LARGE);
  EXPECT_EQ(declared.error().kind(), hl::Error::Kind::Other);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4)) << "the body must not be awaited";

  auto streamed = request("/chunked-over", hl::json::Value::object());
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().display(), voice_identity::SERVER_RESPONSE_TOO_LARGE);
  // The unparsed request keeps the same limits.
  for (const char* route : {"/declared-over", "/chunked-over"}) {
    auto raw = runtime_->block_on(identity_->raw_request(route, hl::json::Value::object()));
    ASSERT_FALSE(raw) << route;
    EXPECT_EQ(raw.error().kind(), hl::Error::Kind::Other) << route;
  }

  for (const char* route : {"/declared-exact", "/chunked-exact"}) {
    auto exact = request(route, hl::json::Value::object());
    ASSERT_TRUE(exact) << route << ": " << exact.error().display();
    EXPECT_EQ(exact->get<std::string>().size(), voice_identity::RESPONSE_LIMIT - 2) << route;
  }
}

TEST_F(SignedRequestLimits, ServerThatDoesNotAnswerTimesOutAfterEightSeconds) {
  const auto started = Clock::now();
  auto result = request("/silent", hl::json::Value::object());
  const auto took = Clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), hl::Error::Kind::Http) << result.error().diagnostic();
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::seconds(11));
}

TEST_F(SignedRequest, PlainHttpAddressIsRefusedBeforeAnythingIsSent) {
  for (const std::string address : {"http://127.0.0.1:1", "127.0.0.1", "HTTP://x", "ftp://x"}) {
    ::setenv("HEARTHLINE_SERVER_URL", address.c_str(), 1);
    auto result = request("/v2/poll", hl::json::Value::object());
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().display(), voice_identity::SIGNALING_ADDRESS_NOT_HTTPS) << address;
  }
  EXPECT_TRUE(received().empty());
}

TEST_F(SignedRequest, UnreachableServerGivesTheClientsError) {
  ::setenv("HEARTHLINE_SERVER_URL", "https://127.0.0.1:9", 1);
  auto result = request("/v2/poll", hl::json::Value::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), hl::Error::Kind::Http) << result.error().diagnostic();
}

}  // namespace
