// A UDP relay that stands between two peers on one address, so that each sees the relay
// as the other: what `a` sends to face_b() goes on to `b` from face_a(), and back. The
// test may hold back a datagram on its way to `b` and send its own from face_a(), which
// is the peer's address as `b` knows it.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/description.hpp"

namespace rtc_test {

class UdpRelay {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Sees each datagram from `a` before it goes on to `b`; false holds it back.
  using Filter = std::function<bool(const Bytes&)>;

  explicit UdpRelay(const std::string& ip) : ip_(ip) {
    face_a_ = bind_socket();
    face_b_ = bind_socket();
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(face_a_);
    ::close(face_b_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The description `peer` sends, with its candidates replaced by the relay's face for it
  // (`face` is face_a() for a's description, face_b() for b's); `real` learns where the
  // peer is: its candidate on the relay's address.
  std::string stand_in(const std::string& sdp, int face, sockaddr_in& real) {
    auto parsed = hl::rtc::sdp::parse(sdp);
    if (!parsed) throw std::runtime_error(parsed.error().display());
    bool found = false;
    for (const auto& c : parsed->audio.candidates) {
      if (c.address != ip_) continue;
      std::lock_guard lock(m_);
      real = address(c.address, c.port);
      found = true;
      break;
    }
    if (!found) throw std::runtime_error("no candidate on " + ip_);
    hl::rtc::sdp::Candidate c;
    c.foundation = "1";
    c.priority = 2130706431;
    c.address = ip_;
    c.port = port(face);
    parsed->audio.candidates = {c};
    return hl::rtc::sdp::write(*parsed);
  }
  std::string stand_in_for_a(const std::string& sdp) { return stand_in(sdp, face_a_, a_); }
  std::string stand_in_for_b(const std::string& sdp) { return stand_in(sdp, face_b_, b_); }

  void filter_to_b(Filter filter) {
    std::lock_guard lock(m_);
    filter_ = std::move(filter);
  }
  // One datagram to `b` from a's address as `b` knows it.
  void send_to_b(const Bytes& datagram) {
    sockaddr_in to;
    {
      std::lock_guard lock(m_);
      to = b_;
    }
    ::sendto(face_a_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Where `b` really is.
  sockaddr_in b_address() {
    std::lock_guard lock(m_);
    return b_;
  }

 private:
  sockaddr_in address(const std::string& ip, std::uint16_t p) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  int bind_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = address(ip_, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("relay socket");
    return fd;
  }
  static std::uint16_t port(int fd) {
    sockaddr_in at{};
    socklen_t n = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &n);
    return ntohs(at.sin_port);
  }
  // A peer may answer from another of its sockets; the relay follows the last one.
  void loop() {
    Bytes buffer(65536);
    while (!stop_) {
      pollfd fds[2] = {{face_b_, POLLIN, 0}, {face_a_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        auto got = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0) continue;
        Bytes datagram(buffer.begin(), buffer.begin() + got);
        sockaddr_in to;
        int out;
        {
          std::lock_guard lock(m_);
          if (i == 0) {  // from a, to b
            a_ = from;
            if (filter_ && !filter_(datagram)) continue;
            to = b_;
            out = face_a_;
          } else {
            b_ = from;
            to = a_;
            out = face_b_;
          }
        }
        ::sendto(out, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }

  std::string ip_;
  int face_a_ = -1, face_b_ = -1;
  std::mutex m_;
  sockaddr_in a_{}, b_{};
  Filter filter_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rtc_test
