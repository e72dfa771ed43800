// A local HTTPS server on 127.0.0.1 with a throw-away self-signed certificate,
// for the signed-request tests. Handlers run on the server's own threads.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace startup_test {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Starts listening; handlers must be registered first.
  void start();
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // PEM file of the certificate, to trust it as HEARTHLINE_CA_FILE.
  const std::filesystem::path& certificate() const { return cert_; }

  // Waits at most `limit`, returning early when the server is being torn down.
  void stall(std::chrono::milliseconds limit);

 private:
  std::filesystem::path folder_, cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace startup_test
