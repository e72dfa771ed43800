#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/net/https.hpp"
#include "platform/runtime/task.hpp"
#include "tests/platform/net/silent_server.hpp"

namespace fs = std::filesystem;
namespace net = hl::net;
namespace rt = hl::rt;
using namespace std::chrono_literals;

namespace {

using net_test::SilentServer;

constexpr std::uint64_t kLimit = 2'000'000;
const net::BodyLimit kSignalingLimit{kLimit, "Signaling response too large", "Server response too large"};

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A CA, a server certificate it signed for 127.0.0.1, and a second CA nobody trusts that
// signed another certificate for the same address.
struct Pki {
  fs::path dir;
  explicit Pki(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    const std::string p = dir.string() + "/";
    for (const std::string name : {"ca", "rogue-ca"}) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
          name + " -keyout " + p + name + ".key -out " + p + name + ".pem");
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout " +
          p + name + "-server.key -out " + p + name + "-server.csr");
      std::ofstream(p + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
      run("openssl x509 -req -days 2 -in " + p + name + "-server.csr -CA " + p + name + ".pem -CAkey " +
          p + name + ".key -CAcreateserial -extfile " + p + "san.ext -out " + p + name + "-server.pem");
    }
  }
  std::string path(const std::string& f) const { return (dir / f).string(); }
};

class TestServer {
 public:
  TestServer(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status != 204) res.set_content("{\"code\":" + std::string(req.matches[1]) + "}", "application/json");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen", req.get_header_value("X-Test"));
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    server_.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [total, sent = std::size_t{0}](
                                                         std::size_t, httplib::DataSink& sink) mutable {
        if (sent >= total) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min<std::size_t>(100'000, total - sent);
        std::string chunk(n, 'y');
        sent += n;
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/target");
    });
    server_.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits;
      res.set_content("target", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::atomic<int> target_hits{0};

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki(fs::temp_directory_path() / ("hl-net-test-" + std::to_string(getpid())));
    server_ = new TestServer(pki_->path("ca-server.pem"), pki_->path("ca-server.key"));
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(pki_->dir);
    delete pki_;
  }
  void SetUp() override {
    auto created = rt::Runtime::create(2);
    ASSERT_TRUE(created.ok());
    runtime_ = std::move(*created);
  }

  // Trusts the test CA unless the options name other anchors.
  net::Client client(net::ClientOptions options = {}) {
    if (options.extra_ca_file.empty()) options.extra_ca_file = pki_->path("ca.pem");
    auto c = net::Client::create(std::move(options));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
    return std::move(*c);
  }
  hl::Result<net::Response> get(const net::Client& c, const std::string& url,
                                std::optional<net::BodyLimit> limit = kSignalingLimit) {
    return runtime_->block_on(c.get(url, {}, limit));
  }

  static Pki* pki_;
  static TestServer* server_;
  std::unique_ptr<rt::Runtime> runtime_;
};
Pki* HttpsTest::pki_ = nullptr;
TestServer* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, StatusesComeBackAsResponses) {
  auto c = client();
  for (int status : {200, 204, 400, 409, 500, 502}) {
    auto r = get(c, server_->url("/status/" + std::to_string(status)));
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().text();
    EXPECT_EQ(r->status, status);
    if (status != 204) {
      EXPECT_EQ(r->body, "{\"code\":" + std::to_string(status) + "}");
      ASSERT_NE(r->header("content-type"), nullptr);
      EXPECT_EQ(*r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->content_length, r->body.size());
    }
  }
}

TEST_F(HttpsTest, PostSendsBodyAndHeaders) {
  auto c = client();
  std::string body(5000, 'b');
  auto r = runtime_->block_on(
      c.post(server_->url("/echo"), {{"X-Test", "seen"}, {"Content-Type", "application/json"}}, body,
             kSignalingLimit));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  ASSERT_NE(r->header("x-seen"), nullptr);
  EXPECT_EQ(*r->header("x-seen"), "seen");
}

TEST_F(HttpsTest, BodyLimits) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/sized/2000000", ""},
      {"/sized/2000001", "Signaling response too large"},
      {"/chunked/2000000", ""},
      {"/chunked/2100000", "Server response too large"},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto r = get(c, server_->url(k.path));
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.path << ": " << r.error().text();
      EXPECT_EQ(r->body.size(), kLimit) << k.path;
    } else {
      ASSERT_FALSE(r.ok()) << k.path;
      EXPECT_TRUE(r.error().is(hl::Error::Kind::Other, k.error)) << k.path << ": " << r.error().text();
    }
  }
  // Without a limit the same replies are read whole.
  auto whole = get(c, server_->url("/chunked/2100000"), std::nullopt);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->body.size(), 2'100'000u);
}

TEST_F(HttpsTest, RedirectIsNotFollowed) {
  auto c = client();
  auto r = get(c, server_->url("/redirect"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 302);
  ASSERT_NE(r->header("location"), nullptr);
  EXPECT_EQ(server_->target_hits.load(), 0);
}

TEST_F(HttpsTest, PlainHttpIsRefusedBeforeConnecting) {
  SilentServer silent;
  auto c = client();
  for (const std::string& url : {silent.url("http"), std::string("ftp://127.0.0.1/x"), std::string("127.0.0.1")}) {
    auto r = get(c, url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind(), hl::Error::Kind::Http);
    EXPECT_NE(r.error().text().find(net::kHttpsOnly), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(silent.accept_within(100ms));
}

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
  auto rogue = std::make_unique<TestServer>(pki_->path("rogue-ca-server.pem"), pki_->path("rogue-ca-server.key"));
  auto r = get(client(), rogue->url("/status/200"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), hl::Error::Kind::Http);
  EXPECT_NE(r.error().text().find("TLS"), std::string::npos) << r.error().text();

  // Our own server is not trusted either once the extra anchors are left out.
  auto without = net::Client::create({});
  ASSERT_TRUE(without.ok());
  auto plain = get(*without, server_->url("/status/200"));
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().text().find("TLS"), std::string::npos) << plain.error().text();
}

TEST_F(HttpsTest, UnreadableTrustAnchorsFailCreation) {
  auto missing = net::Client::create({.extra_ca_file = pki_->path("absent.pem")});
  EXPECT_FALSE(missing.ok());
  auto not_pem = net::Client::create({.extra_ca_file = pki_->path("san.ext")});
  EXPECT_FALSE(not_pem.ok());
}

TEST_F(HttpsTest, ConnectionRefused) {
  int port;
  {
    SilentServer closed;  // a free port, closed again below
    port = std::stoi(closed.url().substr(std::string("https://127.0.0.1:").size()));
  }
  auto r = get(client(), "https://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), hl::Error::Kind::Http);
  EXPECT_NE(r.error().text().find("connection failed"), std::string::npos) << r.error().text();
}

TEST_F(HttpsTest, SilentServerTimesOutWithinTheLimit) {
  SilentServer silent;
  auto c = client({.request_timeout = 1s});
  const auto start = std::chrono::steady_clock::now();
  auto r = get(c, silent.url());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), hl::Error::Kind::Http);
  EXPECT_NE(r.error().text().find(net::kTimedOut), std::string::npos) << r.error().text();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpsTest, AbortAbandonsTheTransferAtOnce) {
  SilentServer silent;
  auto c = client({.request_timeout = 30s});
  auto handle = runtime_->spawn([](net::Client c, std::string url) -> rt::Task<void> {
    auto r = co_await c.get(url, {}, std::nullopt);
    ADD_FAILURE() << "the request ended instead of being abandoned";
  }(c, silent.url()));
  ASSERT_TRUE(silent.accept_within(2s));
  const auto start = std::chrono::steady_clock::now();
  handle.abort();
  auto status = handle.wait_for(1s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->ok());
  EXPECT_TRUE(silent.closed_within(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
