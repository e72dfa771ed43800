// Test harness for hearthline-signal, shared by every test program: starts the
// real binary on its own loopback address in a temporary data folder (alone or
// as one server for a whole suite), and a small signing client that posts
// envelopes over HTTPS the way the program builds them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "tests/startup/process.hpp"

namespace signal_harness {

using hl::json::Value;

std::int64_t unix_now();

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Reply {
  int status = 0;  // 0: no HTTP reply at all
  std::string body;
  Value json;  // null when the body is not JSON
  std::string error() const;  // the "error" member, or ""
};

class Server {
 public:
  // Picks a loopback address 127.0.0.x whose STUN and HTTPS ports are free.
  explicit Server(std::vector<std::string> extra_args = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the process and waits (at most 20 s) until it accepts connections.
  void start();
  // SIGTERM, then waits at most 10 s; returns the exit status (-1 on time-out).
  int stop();
  bool running() const { return pid_ > 0; }

  // Runs --print-settings with the same arguments; NAME -> value.
  std::map<std::string, std::string> settings() const;
  // Runs the binary with the same arguments and these to its end (at most 20 s).
  startup_test::ProcessResult run(const std::vector<std::string>& more) const;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& data_dir() const { return data_.path(); }
  std::string ca_file() const { return data_.path() + "/ca.pem"; }
  std::string url() const;
  std::vector<std::string> args() const;
  double last_start_seconds() const { return last_start_seconds_; }

  // A raw HTTPS request.
  Reply post(const std::string& route, const std::string& body,
             const std::map<std::string, std::string>& headers = {}) const;
  Reply get(const std::string& path) const;

 private:
  TempDir data_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int claim_ = -1;
  double last_start_seconds_ = 0;
};

// One kept-alive HTTPS connection to the server, as the program keeps one per
// seat; reopened by the library when the server closed it. Not thread-safe.
class Connection {
 public:
  explicit Connection(const Server& server);
  ~Connection();
  Reply post(const std::string& route, const std::string& body,
             const std::map<std::string, std::string>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a test may change in an envelope before it is signed.
struct Envelope {
  std::string route;
  Value body = Value::object();
  std::optional<std::int64_t> timestamp;  // default: now
  std::optional<std::string> nonce;       // default: a new UUID
  int version = 2;
};

// One seat: an installation identifier and an Ed25519 key, signing with the
// default signing context.
class Seat {
 public:
  Seat();
  const std::string& id() const { return id_; }
  std::string public_key_b64() const;

  // The posted body {"payload_b64","signature_b64"} of an envelope.
  std::string signed_body(const Envelope& envelope, const std::string& context = "") const;
  // The posted body for any payload text, signed as the program signs.
  std::string signed_payload(const std::string& payload, const std::string& context = "") const;
  Reply request(const Server& server, const std::string& route, const Value& body = Value::object()) const;
  Reply send(const Server& server, const Envelope& envelope) const;
  // The same over a connection of the seat's own.
  Reply request(Connection& connection, const std::string& route, const Value& body = Value::object()) const;

 private:
  std::string id_;
  hl::crypto::Seed seed_{};
};

// What seats that poll side by side were answered.
struct Polling {
  int answered = 0;
  std::vector<std::string> failures;  // per poller: its first failure, or ""
  double slowest_ms = 0;              // the slowest answer
};
// `pollers` seats, each with a kept-alive connection of its own on a thread of its
// own, poll "/v2/poll" every `every` for `run`, their starts spread over `spread`
// (one period by default) as seats started at different times; a poller stops at
// its first failure.
Polling poll_together(const Server& server, int pollers, std::chrono::milliseconds run,
                      std::chrono::milliseconds every = std::chrono::milliseconds(600),
                      std::optional<std::chrono::milliseconds> spread = std::nullopt);

// The program's request-signing context (the build's default).
std::string default_context();

// A fixture whose tests share one running server, started for the suite.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static Server* server_;

 private:
  static std::unique_ptr<Server> shared_;
};

}  // namespace signal_harness
