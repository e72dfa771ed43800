// Slow clients of hearthline-signal for its load bench and tests: connections
// that send one byte at a time, either in their TLS ClientHello or, after a
// handshake, in a request's headers or body. A crowd keeps N of them open,
// connecting again whenever the server closes one, until it is stopped.
// Loopback only: the host must be a 127.0.0.0/8 address.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

namespace slow_clients {

enum class Where { hello, headers, body };
const char* name(Where where);

// One connection sending its bytes one at a time. Not thread-safe.
class Dribbler {
 public:
  // Starts connecting without waiting (a handshake goes on in next()); null on failure.
  static std::unique_ptr<Dribbler> open(const std::string& host, std::uint16_t port, Where where);
  ~Dribbler();
  Dribbler(const Dribbler&) = delete;
  Dribbler& operator=(const Dribbler&) = delete;
  // Takes the handshake a step, or sends the next byte (they never run out within
  // minutes); false once the server has closed the connection.
  bool next();
  std::chrono::steady_clock::time_point opened() const { return opened_; }

 private:
  Dribbler() = default;
  bool pending(int rc);
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::string head_;   // sent at once after the handshake
  std::string bytes_;  // sent one at a time
  std::size_t sent_ = 0;
  std::chrono::steady_clock::time_point opened_;
};

struct Tally {
  long opened = 0;
  long failed = 0;           // connections that could not be opened
  std::vector<double> lives;  // seconds from opening to the server's close
};

// N dribblers of the given kinds in turn, each sending a byte every `every`,
// driven by one thread of its own.
class Crowd {
 public:
  Crowd(std::string host, std::uint16_t port, int count, std::vector<Where> kinds,
        std::chrono::milliseconds every = std::chrono::milliseconds(1000));
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  // Waits (at most `limit`) until every connection has been opened once or has
  // failed to open; false when the limit came first.
  bool wait_open(std::chrono::milliseconds limit) const;
  void stop();
  Tally tally() const;

 private:
  void run();
  std::string host_;
  std::uint16_t port_;
  int count_;
  std::vector<Where> kinds_;
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> all_open_{false};
  mutable std::mutex mutex_;
  Tally tally_;
  std::thread thread_;
};

}  // namespace slow_clients
