// The simplest call loop the machine can run, as a floor under a call's CPU: one thread
// per peer, each encoding a frame every 20 ms (a timer) and sending it as one UDP datagram
// over loopback, and decoding the datagrams it receives. No ICE, DTLS, SRTP, RTCP, runtime
// or queues. Blocks for the time asked; counts only its own two threads, so that it can
// run beside other work of the same process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "calls/live_audio.hpp"
#include "calls/opus_codec.hpp"

namespace bare_loop {

// Five 20 ms frames of a 440 Hz tone, played in turn.
inline std::vector<std::vector<float>> tone_frames() {
  std::vector<std::vector<float>> frames;
  for (std::size_t f = 0; f < 5; ++f) {
    std::vector<float> frame(live_audio::kFrameSamples);
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * double(f * frame.size() + i) / 48000.0));
    frames.push_back(std::move(frame));
  }
  return frames;
}

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Percent of one core per peer over `seconds`; negative when the loop could not run.
inline double percent_per_peer(int seconds) {
  auto make_socket = [] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return s;
  };
  auto address_of = [](int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  };
  const int sockets[2] = {make_socket(), make_socket()};
  if (sockets[0] < 0 || sockets[1] < 0) return -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  double cpu[2] = {0, 0};
  auto peer = [&](int own, sockaddr_in to, double& used) {
    const double started = thread_cpu_seconds();
    auto encoder = opus_codec::Encoder::create();
    auto decoder = opus_codec::Decoder::create();
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    int poller = epoll_create1(EPOLL_CLOEXEC);
    if (!encoder || !decoder || timer < 0 || poller < 0) return failed.store(true);
    itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
    timerfd_settime(timer, 0, &every, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = timer;
    epoll_ctl(poller, EPOLL_CTL_ADD, timer, &ev);
    ev.data.fd = own;
    epoll_ctl(poller, EPOLL_CTL_ADD, own, &ev);
    const auto made = tone_frames();
    std::vector<std::uint8_t> packet(4000);
    std::vector<float> decoded(5760);
    std::size_t frame = 0;
    while (!stop.load()) {
      epoll_event ready[2];
      const int n = epoll_wait(poller, ready, 2, 100);
      for (int i = 0; i < n; ++i) {
        if (ready[i].data.fd == timer) {
          std::uint64_t expirations = 0;
          (void)!read(timer, &expirations, sizeof expirations);
          auto len = encoder->encode(made[frame++ % made.size()], packet);
          if (len) (void)!sendto(own, packet.data(), *len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
          ssize_t got;
          while ((got = recv(own, packet.data(), packet.size(), 0)) > 0)
            if (!decoder->decode(std::span(packet.data(), std::size_t(got)), decoded)) failed.store(true);
        }
      }
    }
    ::close(timer);
    ::close(poller);
    used = thread_cpu_seconds() - started;
  };
  const auto began = std::chrono::steady_clock::now();
  std::thread a(peer, sockets[0], address_of(sockets[1]), std::ref(cpu[0]));
  std::thread b(peer, sockets[1], address_of(sockets[0]), std::ref(cpu[1]));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  a.join();
  b.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ::close(sockets[0]);
  ::close(sockets[1]);
  return failed.load() ? -1 : 50 * (cpu[0] + cpu[1]) / wall;
}

}  // namespace bare_loop
