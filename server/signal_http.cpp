#include "server/signal_http.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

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

}  // namespace

hl::Result<std::unique_ptr<Front>> Front::start(const std::string& host, std::uint16_t port,
                                                const signal_tls::Material& tls,
                                                signal_service::Service& service, std::string feed_path,
                                                std::optional<Download> download) {
  std::unique_ptr<Front> front(new Front());
  front->server_ = std::make_unique<httplib::SSLServer>([&tls](SSL_CTX& ctx) { return load_identity(ctx, tls); });
  httplib::SSLServer& server = *front->server_;
  if (!server.is_valid()) return hl::Error::other("Cannot load the certificate " + tls.cert_file);

  server.set_payload_max_length(signal_protocol::MAX_REQUEST_BYTES);
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  // A reply goes out as several TLS records; with Nagle the later ones waited for the
  // client's delayed acknowledgement, some 40 ms per request.
  server.set_tcp_nodelay(true);
  // The library serves a kept-alive connection on one worker until it closes,
  // and a seat polling every 600 ms keeps its connection busy: one worker per
  // connection, for WORKERS connections at once. An idle connection gives its
  // worker back (and delays stop()) after KEEP_ALIVE_IDLE.
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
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

  if (!server.bind_to_port(host, port))
    return hl::Error::other("Cannot listen on " + host + ":" + std::to_string(port));
  front->thread_ = std::thread([&server] { server.listen_after_bind(); });
  // stop() is only safe once the loop runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return front;
}

Front::~Front() { stop(); }

void Front::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace signal_http
