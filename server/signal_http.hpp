// The HTTPS front of the server: every POST goes to the service, the release
// feed and the setup file are served by GET; every refusal is {"error": code}.
// Runs on its own thread pool until stop().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result/result.hpp"
#include "server/signal_service.hpp"
#include "server/signal_tls.hpp"

namespace httplib {
class SSLServer;
}

namespace signal_http {

// Connections served at once; each kept-alive one holds a worker. Sized for a
// few hundred seats that each keep one connection.
inline constexpr std::size_t WORKERS = 256;
// A kept-alive connection is closed after this idle time or this many requests
// (10 minutes of polling: a new connection costs a seat far more than a poll).
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{2};
inline constexpr std::size_t KEEP_ALIVE_REQUESTS = 1000;

struct Download {
  std::vector<std::string> paths;  // the routes of the setup file, one per platform
  std::string file;                // its file on disk
};

class Front {
 public:
  // Binds the address at once (so a port in use fails here) and serves on a thread.
  static hl::Result<std::unique_ptr<Front>> start(const std::string& host, std::uint16_t port,
                                                  const signal_tls::Material& tls,
                                                  signal_service::Service& service,
                                                  std::string feed_path, std::optional<Download> download);
  ~Front();
  // Stops accepting, lets running requests finish and joins the thread.
  void stop();

 private:
  Front() = default;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
};

}  // namespace signal_http
