#include "server/signal_http.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "server/signal_connections.hpp"
#include "server/signal_protocol.hpp"

namespace signal_http {

namespace {

namespace error = signal_protocol::error;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void send(httplib::Response& res, const signal_service::Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

std::string_view code_for_status(int status) {
  switch (status) {
    case 404: return error::NOT_FOUND;
    case 405: return error::METHOD_NOT_ALLOWED;
    case 413: return error::BODY_TOO_LARGE;
    case 500: return error::INTERNAL;
    default: return error::BAD_REQUEST;
  }
}

bool load_identity(SSL_CTX& ctx, const signal_tls::Material& tls) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  bool ok = SSL_CTX_use_certificate_chain_file(&ctx, tls.cert_file.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(&ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(&ctx) == 1;
  ERR_clear_error();
  return ok;
}

// One request's bytes in, the reply's bytes out: the library parses, routes and
// writes, while the connections' loop owns the socket and its TLS.
class BufferStream : public httplib::Stream {
 public:
  BufferStream(std::string_view in, int fd) : in_(in), fd_(fd) {}
  bool is_readable() const override { return !in_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size());
    std::copy_n(in_.data(), n, ptr);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }
  std::string out;

 private:
  void address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    char host[NI_MAXHOST] = "";
    char serv[NI_MAXSERV] = "";
    if (name(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&a), size, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host;
    port = std::atoi(serv);
  }
  std::string_view in_;
  int fd_;
};

}  // namespace

class Router : public httplib::Server {
 public:
  std::string answer(std::string_view request, int fd, bool close_after, bool& closed) {
    BufferStream stream(request, fd);
    process_request(stream, close_after, closed, [](httplib::Request&) {});
    return std::move(stream.out);
  }
};

hl::Result<std::unique_ptr<Front>> Front::start(const std::string& host, std::uint16_t port,
                                                const signal_tls::Material& tls,
                                                signal_service::Service& service, std::string feed_path,
                                                std::optional<Download> download) {
  std::unique_ptr<Front> front(new Front());
  front->ctx_ = SSL_CTX_new(TLS_server_method());
  if (front->ctx_ == nullptr || !load_identity(*front->ctx_, tls))
    return hl::Error::other("Cannot load the certificate " + tls.cert_file);
  // Idle kept-alive connections give their TLS buffers back.
  SSL_CTX_set_mode(front->ctx_, SSL_MODE_RELEASE_BUFFERS);
  front->router_ = std::make_unique<Router>();
  Router& server = *front->router_;

  server.set_payload_max_length(signal_protocol::MAX_REQUEST_BYTES);
  // Only for the Keep-Alive header of the replies: the loop keeps these limits.
  server.set_keep_alive_timeout(KEEP_ALIVE_IDLE.count());
  server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);

  server.Post(".*", [&service](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.get_header_value(std::string(signal_protocol::PUBLIC_KEY_HEADER));
    send(res, service.post(req.path, req.body, key, unix_now()));
  });
  server.Get(".*", [&service, feed_path, download](const httplib::Request& req, httplib::Response& res) {
    if (req.path == feed_path) {
      send(res, service.feed());
      res.set_header("Cache-Control", "no-cache");
      return;
    }
    if (download && std::find(download->paths.begin(), download->paths.end(), req.path) != download->paths.end()) {
      std::ifstream in(download->file, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (in) {
        res.set_content(bytes.str(), "application/octet-stream");
        return;
      }
    }
    bool post_route = signal_service::Service::signed_route(req.path);
    send(res, signal_service::error_reply(post_route ? 405 : 404,
                                          post_route ? error::METHOD_NOT_ALLOWED : error::NOT_FOUND));
  });
  // Refusals that the library makes itself (oversized or unreadable requests,
  // other methods) get a JSON code as well.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) send(res, signal_service::error_reply(res.status, code_for_status(res.status)));
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send(res, signal_service::error_reply(500, error::INTERNAL));
  });

  signal_connections::Limits limits{WORKERS,
                                    REQUEST_DEADLINE,
                                    KEEP_ALIVE_IDLE,
                                    WRITE_STALL,
                                    KEEP_ALIVE_REQUESTS,
                                    MAX_HEADER_BYTES,
                                    signal_protocol::MAX_REQUEST_BYTES};
  auto loop = signal_connections::Loop::start(
      host, port, front->ctx_, limits,
      [&server](std::string_view request, int fd, bool close_after, bool& closed) {
        return server.answer(request, fd, close_after, closed);
      });
  if (!loop) return loop.error();
  front->loop_ = std::move(*loop);
  return front;
}

Front::~Front() {
  stop();
  SSL_CTX_free(ctx_);
}

void Front::stop() {
  if (loop_) loop_->stop();
}

}  // namespace signal_http
