#include "server/bench/slow_clients.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace slow_clients {

namespace {

using Clock = std::chrono::steady_clock;

SSL_CTX* client_context() {
  // The slow clients never look at the server's certificate.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// The bytes of a ClientHello, made against memory instead of a socket.
std::string client_hello() {
  SSL* ssl = SSL_new(client_context());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(n > 0 ? n : 0));
  SSL_free(ssl);
  ERR_clear_error();
  return hello;
}

// Non-blocking from the start, so that one client whose handshake the server does
// not take never holds up the others.
int connect_loopback(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::invalid_argument("slow clients go to loopback only: " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string request_head(const std::string& host, std::size_t body_bytes) {
  return "POST /v2/poll HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body_bytes) + "\r\n";
}

}  // namespace

const char* name(Where where) {
  switch (where) {
    case Where::hello: return "in the ClientHello";
    case Where::headers: return "in the request headers";
    case Where::body: return "in the request body";
  }
  return "?";
}

std::unique_ptr<Dribbler> Dribbler::open(const std::string& host, std::uint16_t port, Where where) {
  std::unique_ptr<Dribbler> d(new Dribbler());
  d->fd_ = connect_loopback(host, port);
  if (d->fd_ < 0) return nullptr;
  d->opened_ = Clock::now();
  constexpr std::size_t kBody = 200000;
  switch (where) {
    case Where::hello: d->bytes_ = client_hello(); return d;
    case Where::headers: d->bytes_ = request_head(host, 2) + "X-Padding: " + std::string(kBody, 'x') + "\r\n\r\n{}"; break;
    case Where::body:
      d->head_ = request_head(host, kBody) + "\r\n";
      d->bytes_ = std::string(kBody, ' ');
      break;
  }
  d->ssl_ = SSL_new(client_context());
  if (d->ssl_ == nullptr || SSL_set_fd(d->ssl_, d->fd_) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_connect_state(d->ssl_);
  return d;
}

Dribbler::~Dribbler() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Dribbler::next() {
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  ERR_clear_error();
  if (ssl_ != nullptr && !SSL_is_init_finished(ssl_)) {
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) return pending(rc);
  }
  if (!head_.empty()) {
    const int rc = SSL_write(ssl_, head_.data(), static_cast<int>(head_.size()));
    if (rc <= 0) return pending(rc);
    head_.clear();
  }
  if (sent_ >= bytes_.size()) return true;
  const char* byte = bytes_.data() + sent_;
  if (ssl_ == nullptr) {
    const ssize_t n = ::send(fd_, byte, 1, MSG_NOSIGNAL);
    if (n == 1) ++sent_;
    return n == 1 || errno == EAGAIN || errno == ENOTCONN;
  }
  const int rc = SSL_write(ssl_, byte, 1);
  if (rc <= 0) return pending(rc);
  ++sent_;
  return true;
}

// An SSL call that waits for the server keeps the connection; any other end closes it.
bool Dribbler::pending(int rc) {
  const int e = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

Crowd::Crowd(std::string host, std::uint16_t port, int count, std::vector<Where> kinds,
             std::chrono::milliseconds every)
    : host_(std::move(host)), port_(port), count_(count), kinds_(std::move(kinds)), every_(every) {
  thread_ = std::thread([this] { run(); });
}

Crowd::~Crowd() { stop(); }

bool Crowd::wait_open(std::chrono::milliseconds limit) const {
  for (const auto end = Clock::now() + limit; !all_open_ && !stop_ && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return all_open_;
}

void Crowd::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

Tally Crowd::tally() const {
  std::lock_guard lock(mutex_);
  return tally_;
}

void Crowd::run() {
  std::vector<std::unique_ptr<Dribbler>> crowd(static_cast<std::size_t>(count_));
  auto kind = [this](std::size_t i) { return kinds_[i % kinds_.size()]; };
  // The first byte goes at once: a connection that sends nothing is only idle.
  auto reopen = [&](std::size_t i) {
    crowd[i] = Dribbler::open(host_, port_, kind(i));
    if (crowd[i]) crowd[i]->next();
    std::lock_guard lock(mutex_);
    ++(crowd[i] ? tally_.opened : tally_.failed);
  };
  for (std::size_t i = 0; i < crowd.size() && !stop_; ++i) reopen(i);
  all_open_ = true;
  for (auto tick = Clock::now(); !stop_;) {
    for (std::size_t i = 0; i < crowd.size() && !stop_; ++i) {
      if (crowd[i] && crowd[i]->next()) continue;
      if (crowd[i]) {
        std::lock_guard lock(mutex_);
        tally_.lives.push_back(std::chrono::duration<double>(Clock::now() - crowd[i]->opened()).count());
      }
      reopen(i);
    }
    tick += every_;
    while (!stop_ && Clock::now() < tick) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace slow_clients
