// A STUN binding responder (RFC 5389): answers each binding request with the
// sender's address as XOR-MAPPED-ADDRESS (and MAPPED-ADDRESS for RFC 3489
// clients), ending with FINGERPRINT. Anything else is dropped unanswered.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/result/result.hpp"

namespace signal_stun {

// The response to one datagram from `from`, or nothing.
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> request,
                                                const sockaddr_in& from);

// CRC-32 (ISO HDLC) as FINGERPRINT uses it.
std::uint32_t crc32(std::span<const std::uint8_t> data);

// Serves on its own thread until stopped or destroyed; stop() returns within
// about 100 ms.
class Responder {
 public:
  static hl::Result<std::unique_ptr<Responder>> start(const std::string& host, std::uint16_t port);
  ~Responder();
  void stop();

 private:
  explicit Responder(int fd);
  void serve();
  int fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace signal_stun
