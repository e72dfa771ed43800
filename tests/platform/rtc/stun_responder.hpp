// A STUN binding responder (RFC 5389, XOR-MAPPED-ADDRESS only) on a local port, or a
// silent one that never answers, for gathering tests.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace rtc_test {

// The first IPv4 address of an interface other than loopback, if any.
inline std::optional<in_addr_t> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr_t> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) != 127) found = a;
  }
  ::freeifaddrs(list);
  return found;
}

inline std::string address_text(in_addr_t a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

class StunResponder {
 public:
  // address: a local IPv4 address in network order.
  StunResponder(in_addr_t address, bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      ++requests_;
      if (!answer_) continue;
      std::uint8_t reply[32] = {0x01, 0x01, 0x00, 12};
      std::memcpy(reply + 4, buf + 4, 16);  // cookie and transaction id
      reply[20] = 0x00;
      reply[21] = 0x20;  // XOR-MAPPED-ADDRESS
      reply[22] = 0;
      reply[23] = 8;
      reply[24] = 0;
      reply[25] = 0x01;
      std::uint16_t port = ntohs(from.sin_port) ^ 0x2112;
      reply[26] = static_cast<std::uint8_t>(port >> 8);
      reply[27] = static_cast<std::uint8_t>(port);
      std::uint32_t addr = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
      for (int i = 0; i < 4; ++i) reply[28 + i] = static_cast<std::uint8_t>(addr >> (24 - 8 * i));
      ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  bool answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace rtc_test
