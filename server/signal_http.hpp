// The HTTPS front of the server: every POST goes to the service, the release
// feed and the setup file are served by GET; every refusal is {"error": code}.
// Runs on its own threads until stop().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "server/signal_service.hpp"
#include "server/signal_tls.hpp"

struct ssl_ctx_st;

namespace signal_connections {
class Loop;
}

namespace signal_http {

class Router;

// Requests answered at once. A worker is held only while a whole request is
// answered (never while a client is slow or idle: signal_connections).
inline constexpr std::size_t WORKERS = 256;
// A TLS handshake, and each request from its first byte to its last, end within
// this or the connection is closed.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};
// A kept-alive connection is closed after this idle time or this many requests
// (10 minutes of polling: a new connection costs a seat far more than a poll).
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{2};
inline constexpr std::size_t KEEP_ALIVE_REQUESTS = 1000;
// A reply that the client takes none of for this long closes the connection.
inline constexpr std::chrono::seconds WRITE_STALL{5};
// The request line and headers together.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

struct Download {
  std::vector<std::string> paths;  // the routes of the setup file, one per platform
  std::string file;                // its file on disk
};

class Front {
 public:
  // Binds the address at once (so a port in use fails here) and serves on its threads.
  static hl::Result<std::unique_ptr<Front>> start(const std::string& host, std::uint16_t port,
                                                  const signal_tls::Material& tls,
                                                  signal_service::Service& service,
                                                  std::string feed_path, std::optional<Download> download);
  ~Front();
  // Stops accepting, lets running requests finish and joins the threads.
  void stop();

 private:
  Front() = default;
  ssl_ctx_st* ctx_ = nullptr;
  std::unique_ptr<Router> router_;
  std::unique_ptr<signal_connections::Loop> loop_;
};

}  // namespace signal_http
