#include "tests/server/signal_harness.hpp"

#include "startup/signal_routes.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <arpa/inet.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace signal_harness {

namespace {

using Clock = std::chrono::steady_clock;

bool port_free(const std::string& host, std::uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t free_tcp_port(const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Reply make_reply(const httplib::Result& result) {
  Reply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  auto parsed = hl::json::parse(reply.body);
  if (parsed) reply.json = *parsed;
  return reply;
}

std::unique_ptr<httplib::SSLClient> client(const Server& server,
                                           std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto c = std::make_unique<httplib::SSLClient>(server.host(), server.port());
  c->set_ca_cert_path(server.ca_file().c_str());
  c->enable_server_certificate_verification(true);
  // Generous by default: sanitizer builds on a loaded machine are slow.
  c->set_connection_timeout(std::chrono::seconds(10));
  c->set_read_timeout(limit);
  c->set_write_timeout(limit);
  return c;
}


}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hearthline-signal-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string Reply::error() const {
  if (json.is_object() && json.contains("error") && json["error"].is_string())
    return json["error"].get<std::string>();
  return {};
}

// Test programs run side by side: an address is claimed by a lock held for the server's
// life, so two of them never pick the same free address before either has bound it.
int claim_address(const std::string& host) {
  const auto name = std::filesystem::temp_directory_path() / ("hearthline-signal-test-" + host + ".lock");
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Server::Server(std::vector<std::string> extra_args) : extra_(std::move(extra_args)) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 500 && port_ == 0; ++attempt) {
    unsigned x = 2 + (static_cast<unsigned>(::getpid()) * 7 + counter++ * 13) % 250;
    std::string host = "127.0.0." + std::to_string(x);
    int claim = claim_address(host);
    if (claim < 0) continue;
    std::uint16_t port = port_free(host, 19302, SOCK_DGRAM) ? free_tcp_port(host) : 0;
    if (port == 0) {
      ::close(claim);
      continue;
    }
    claim_ = claim;
    host_ = host;
    port_ = port;
  }
  if (port_ == 0) throw std::runtime_error("no free loopback address");
}

Server::~Server() {
  if (running()) stop();
  if (claim_ >= 0) ::close(claim_);
}

std::string Server::url() const { return "https://" + host_ + ":" + std::to_string(port_); }

std::vector<std::string> Server::args() const {
  std::vector<std::string> args = {"--listen", host_ + ":" + std::to_string(port_), "--data", data_.path()};
  args.insert(args.end(), extra_.begin(), extra_.end());
  return args;
}

void Server::start() {
  std::vector<std::string> copy = args();
  std::vector<char*> argv;
  std::string binary = HEARTHLINE_SIGNAL_BINARY;
  argv.push_back(binary.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = data_.path() + "/server.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto started = Clock::now();
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  while (!accepts(host_, port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("hearthline-signal exited at start, see " + log);
    }
    if (Clock::now() - started > std::chrono::seconds(20)) throw std::runtime_error("hearthline-signal did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  last_start_seconds_ = std::chrono::duration<double>(Clock::now() - started).count();
}

int Server::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return status;
}

startup_test::ProcessResult Server::run(const std::vector<std::string>& more) const {
  std::vector<std::string> a = args();
  a.insert(a.end(), more.begin(), more.end());
  startup_test::ProcessOptions options;
  options.limit = std::chrono::seconds(20);
  return startup_test::run_program(HEARTHLINE_SIGNAL_BINARY, a, options);
}

std::map<std::string, std::string> Server::settings() const {
  const std::string out = run({"--print-settings"}).out;
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos || line.size() < eq + 3 || line[eq + 1] != '\'' || line.back() != '\'') continue;
    values[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return values;
}

Reply Server::post(const std::string& route, const std::string& body,
                   const std::map<std::string, std::string>& headers) const {
  httplib::Headers h(headers.begin(), headers.end());
  return make_reply(client(*this)->Post(route.c_str(), h, body, "application/json"));
}

Reply Server::get(const std::string& path) const { return make_reply(client(*this)->Get(path.c_str())); }

// The program's own time limit on a signed request.
struct Connection::Impl {
  std::unique_ptr<httplib::SSLClient> client;
};

Connection::Connection(const Server& server) : impl_(std::make_unique<Impl>()) {
  impl_->client = client(server, std::chrono::seconds(8));
  impl_->client->set_keep_alive(true);
}

Connection::~Connection() = default;

Reply Connection::post(const std::string& route, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
  httplib::Headers h(headers.begin(), headers.end());
  return make_reply(impl_->client->Post(route.c_str(), h, body, "application/json"));
}

std::string default_context() { return HEARTHLINE_DEFAULT_SIGNING_CONTEXT; }

Polling poll_together(const Server& server, int pollers, std::chrono::milliseconds run,
                      std::chrono::milliseconds every, std::optional<std::chrono::milliseconds> spread) {
  Polling polling;
  polling.failures.resize(static_cast<std::size_t>(pollers));
  std::mutex mutex;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&, i] {
      Seat seat;
      Connection connection(server);
      for (auto next = start + spread.value_or(every) * i / pollers; next < start + run; next += every) {
        std::this_thread::sleep_until(next);
        const auto sent = Clock::now();
        Reply reply = seat.request(connection, "/v2/poll");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        std::lock_guard lock(mutex);
        if (reply.status != 200) {
          polling.failures[static_cast<std::size_t>(i)] = "status " + std::to_string(reply.status) + " " + reply.body;
          return;
        }
        ++polling.answered;
        polling.slowest_ms = std::max(polling.slowest_ms, ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  return polling;
}

std::unique_ptr<Server> ServerTest::shared_;

void ServerTest::SetUpTestSuite() {
  shared_ = std::make_unique<Server>();
  shared_->start();
  server_ = shared_.get();
}

void ServerTest::TearDownTestSuite() {
  server_ = nullptr;
  shared_.reset();
}

Server* ServerTest::server_ = nullptr;

Seat::Seat() : id_("install-" + hl::crypto::uuid_v4()) {
  if (!hl::crypto::random_bytes(seed_)) throw std::runtime_error("random");
}

std::string Seat::public_key_b64() const {
  return hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(seed_).public_key());
}

std::string Seat::signed_body(const Envelope& e, const std::string& context) const {
  Value envelope{{"body", e.body},
                 {"installation_id", id_},
                 {"nonce", e.nonce.value_or(hl::crypto::uuid_v4())},
                 {"route", e.route},
                 {"timestamp", e.timestamp.value_or(unix_now())},
                 {"version", e.version}};
  return signed_payload(hl::json::compact(envelope), context);
}

std::string Seat::signed_payload(const std::string& payload, const std::string& context) const {
  std::string ctx = context.empty() ? default_context() : context;
  hl::crypto::Bytes message(ctx.begin(), ctx.end());
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  auto signature = hl::crypto::SigningKey::from_seed(seed_).sign(message);
  return hl::json::compact(Value{{"payload_b64", hl::crypto::base64_encode(hl::crypto::as_bytes(payload))},
                                 {"signature_b64", hl::crypto::base64_encode(signature)}});
}

Reply Seat::send(const Server& server, const Envelope& envelope) const {
  return server.post(envelope.route, signed_body(envelope), {{std::string(signal_routes::PUBLIC_KEY_HEADER), public_key_b64()}});
}

Reply Seat::request(Connection& connection, const std::string& route, const Value& body) const {
  Envelope e;
  e.route = route;
  e.body = body;
  return connection.post(route, signed_body(e), {{std::string(signal_routes::PUBLIC_KEY_HEADER), public_key_b64()}});
}

Reply Seat::request(const Server& server, const std::string& route, const Value& body) const {
  Envelope e;
  e.route = route;
  e.body = body;
  return send(server, e);
}

}  // namespace signal_harness
