#include "server/signal_connections.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>  // its ThreadPool
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace signal_connections {

namespace {

using Clock = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Frame frame(std::string_view buffered, std::size_t max_header_bytes, std::size_t max_body_bytes) {
  constexpr std::string_view end_of_headers = "\r\n\r\n";
  const std::size_t end = buffered.substr(0, max_header_bytes).find(end_of_headers);
  if (end == std::string_view::npos)
    return {buffered.size() >= max_header_bytes ? Frame::Kind::malformed : Frame::Kind::incomplete, 0, 0};
  Frame f{Frame::Kind::complete, end + end_of_headers.size(), 0};
  std::optional<std::size_t> length;
  std::string_view lines = buffered.substr(0, end);
  lines.remove_prefix(std::min(lines.size(), lines.find("\r\n")));  // the request line
  while (!lines.empty()) {
    lines.remove_prefix(2);
    const std::string_view line = lines.substr(0, lines.find("\r\n"));
    lines.remove_prefix(line.size());
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (same_name(name, "Transfer-Encoding")) return {Frame::Kind::malformed, f.header_bytes, 0};
    if (!same_name(name, "Content-Length")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || (length && *length != n))
      return {Frame::Kind::malformed, f.header_bytes, 0};
    length = n;
  }
  f.body_bytes = length.value_or(0);
  if (f.body_bytes > max_body_bytes) f.kind = Frame::Kind::oversized;
  else if (buffered.size() < f.header_bytes + f.body_bytes) f.kind = Frame::Kind::incomplete;
  return f;
}

namespace {

enum class Phase { handshake, idle, request };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  Phase phase = Phase::handshake;
  Clock::time_point deadline;
  bool busy = false;  // a worker holds it; otherwise it is armed in epoll
  std::string in;     // bytes of requests not yet answered
  std::string held;   // the headers of an oversized request while its body is dropped
  std::size_t skip = 0;
  std::size_t served = 0;
};

int listen_socket(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// What an SSL call that did not finish waits for, or nothing when the connection is done for.
std::optional<std::uint32_t> wants(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return EPOLLIN;
    case SSL_ERROR_WANT_WRITE: return EPOLLOUT;
    default: return std::nullopt;
  }
}

}  // namespace

struct Loop::Impl {
  SSL_CTX* ctx = nullptr;
  Limits limits;
  Answer answer;
  int listener = -1;
  int epoll = -1;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::optional<Clock::time_point> accept_paused_until;
  std::mutex mutex;  // conns and every connection's busy flag and epoll entry
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;
  std::unique_ptr<httplib::ThreadPool> workers;
  std::thread watcher;

  ~Impl() {
    for (int fd : {listener, epoll, wake})
      if (fd >= 0) ::close(fd);
  }

  void watch() {
    std::array<epoll_event, 256> events{};
    auto last_sweep = Clock::now();
    while (!stopping) {
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        void* tag = events[static_cast<std::size_t>(i)].data.ptr;
        if (tag == &listener) accept_all();
        else if (tag != &wake) dispatch(static_cast<Conn*>(tag));
      }
      const auto now = Clock::now();
      if (accept_paused_until && now >= *accept_paused_until) resume_accepting();
      if (now - last_sweep >= std::chrono::milliseconds(100)) {
        sweep(now);
        last_sweep = now;
      }
    }
  }

  void accept_all() {
    while (true) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the listener stays readable, so it leaves epoll for a moment.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
        return;
      }
      // A reply goes out as several TLS records; with Nagle the later ones waited for the
      // client's delayed acknowledgement, some 40 ms per request.
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      SSL* ssl = SSL_new(ctx);
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        ::close(fd);
        continue;
      }
      SSL_set_accept_state(ssl);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->ssl = ssl;
      conn->deadline = Clock::now() + limits.deadline;
      std::lock_guard lock(mutex);
      Conn* c = conn.get();
      conns.emplace(c, std::move(conn));
      epoll_event ev{EPOLLIN | EPOLLONESHOT, {.ptr = c}};
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) drop(*c);
    }
  }

  void pause_accepting() {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
    accept_paused_until = Clock::now() + std::chrono::milliseconds(100);
  }

  void resume_accepting() {
    epoll_event ev{EPOLLIN, {.ptr = &listener}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
    accept_paused_until.reset();
  }

  void dispatch(Conn* c) {
    {
      std::lock_guard lock(mutex);
      c->busy = true;
    }
    workers->enqueue([this, c] { step(*c); });
  }

  // Connections whose client let the deadline or the idle time pass while waiting.
  void sweep(Clock::time_point now) {
    std::lock_guard lock(mutex);
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it++->second;
      if (!c.busy && c.deadline <= now) drop(c);
    }
  }

  // Under the mutex: forgets the connection and frees it.
  void drop(Conn& c) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.phase != Phase::handshake) SSL_shutdown(c.ssl);  // a close_notify, not waited for
    SSL_free(c.ssl);
    ERR_clear_error();
    ::close(c.fd);
    conns.erase(&c);
  }

  void close(Conn& c) {
    std::lock_guard lock(mutex);
    drop(c);
  }

  void rearm(Conn& c, std::uint32_t events) {
    std::lock_guard lock(mutex);
    c.busy = false;
    epoll_event ev{events | EPOLLONESHOT, {.ptr = &c}};
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev) != 0) drop(c);
  }

  // On a worker: everything the connection can do now without waiting for its client.
  void step(Conn& c) {
    if (stopping || Clock::now() > c.deadline) return close(c);
    if (c.phase == Phase::handshake) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(c.ssl);
      if (rc != 1) {
        const auto wait = wants(c.ssl, rc);
        return wait ? rearm(c, *wait) : close(c);
      }
      c.phase = Phase::idle;
      c.deadline = Clock::now() + limits.idle;
    }
    // A full buffer is answered before more is read; every pass answers or drops some of it.
    const std::size_t room = limits.max_header_bytes + limits.max_body_bytes;
    std::array<char, 16384> buffer{};
    while (true) {
      std::optional<std::uint32_t> wait;
      while (!wait && c.in.size() < room) {
        ERR_clear_error();
        const int n = SSL_read(c.ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) take(c, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        else if (!(wait = wants(c.ssl, n))) return close(c);  // closed by the client, or a TLS failure
      }
      if (!answer_ready(c)) return close(c);
      if (wait) return rearm(c, *wait);
    }
  }

  void take(Conn& c, std::string_view bytes) {
    if (c.in.empty() && c.held.empty() && c.phase == Phase::idle) {
      c.phase = Phase::request;
      c.deadline = Clock::now() + limits.deadline;
    }
    const std::size_t dropped = std::min(c.skip, bytes.size());
    c.skip -= dropped;
    c.in.append(bytes.substr(dropped));
  }

  // Answers every request that is all in; false when the connection is to close.
  bool answer_ready(Conn& c) {
    while (true) {
      if (!c.held.empty()) {
        if (c.skip > 0) return true;
        std::string request = std::move(c.held);
        c.held.clear();
        if (!reply(c, request, false)) return false;
      } else {
        const Frame f = frame(c.in, limits.max_header_bytes, limits.max_body_bytes);
        if (f.kind == Frame::Kind::incomplete) return true;
        if (f.kind == Frame::Kind::malformed) {
          reply(c, c.in, true);
          return false;
        }
        if (f.kind == Frame::Kind::oversized) {
          c.held = c.in.substr(0, f.header_bytes);
          const std::size_t body_here = std::min(f.body_bytes, c.in.size() - f.header_bytes);
          c.skip = f.body_bytes - body_here;
          c.in.erase(0, f.header_bytes + body_here);
          continue;
        }
        std::string request = c.in.substr(0, f.header_bytes + f.body_bytes);
        c.in.erase(0, request.size());
        if (!reply(c, request, false)) return false;
      }
      // A next request already begun has its own deadline from now.
      c.phase = c.in.empty() ? Phase::idle : Phase::request;
      c.deadline = Clock::now() + (c.in.empty() ? limits.idle : limits.deadline);
    }
  }

  // Answers one request and sends the reply; false when the connection is to close.
  bool reply(Conn& c, std::string_view request, bool last) {
    ++c.served;
    bool closed = false;
    const bool close_after = last || stopping || c.served >= limits.requests_per_connection;
    const std::string out = answer(request, c.fd, close_after, closed);
    return !out.empty() && send_all(c, out) && !closed && !close_after;
  }

  // The reply is small, so the socket takes it at once; a client that takes none of
  // it for the write stall loses its connection.
  bool send_all(Conn& c, std::string_view out) {
    while (!out.empty()) {
      ERR_clear_error();
      const int n = SSL_write(c.ssl, out.data(), static_cast<int>(std::min<std::size_t>(out.size(), 65536)));
      if (n > 0) {
        out.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const auto w = wants(c.ssl, n);
      pollfd p{c.fd, static_cast<short>(w == EPOLLIN ? POLLIN : POLLOUT), 0};
      if (!w || ::poll(&p, 1, static_cast<int>(limits.write_stall.count())) != 1) return false;
    }
    return true;
  }
};

hl::Result<std::unique_ptr<Loop>> Loop::start(const std::string& host, std::uint16_t port, SSL_CTX* ctx,
                                              const Limits& limits, Answer answer) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->limits = limits;
  impl->answer = std::move(answer);
  impl->listener = listen_socket(host, port);
  if (impl->listener < 0) return hl::Error::other("Cannot listen on " + host + ":" + std::to_string(port));
  impl->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event listen_ev{EPOLLIN, {.ptr = &impl->listener}};
  epoll_event wake_ev{EPOLLIN, {.ptr = &impl->wake}};
  if (impl->epoll < 0 || impl->wake < 0 ||
      ::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->listener, &listen_ev) != 0 ||
      ::epoll_ctl(impl->epoll, EPOLL_CTL_ADD, impl->wake, &wake_ev) != 0)
    return hl::Error::other("Cannot watch connections");
  impl->workers = std::make_unique<httplib::ThreadPool>(limits.workers);
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->watch(); });
  return std::unique_ptr<Loop>(new Loop(std::move(impl)));
}

Loop::Loop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Loop::~Loop() { stop(); }

void Loop::stop() {
  if (!impl_->watcher.joinable()) return;
  impl_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
  impl_->watcher.join();
  impl_->workers->shutdown();
  std::lock_guard lock(impl_->mutex);
  while (!impl_->conns.empty()) impl_->drop(*impl_->conns.begin()->second);
}

}  // namespace signal_connections
