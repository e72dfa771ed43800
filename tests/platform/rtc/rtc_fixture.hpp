// Helpers for driving peer connections from tests: an event recorder, track and
// connection builders, and a small runner for the awaitable operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "platform/rtc/peer_connection.hpp"
#include "platform/rtc/rtp.hpp"

namespace rtc_test {

using namespace std::chrono_literals;
namespace rtc = hl::rtc;

using rtc::rtp::kCallSsrc;

struct Recorder : rtc::EventHandler {
  std::mutex m;
  std::condition_variable cv;
  int gathered = 0;
  std::vector<rtc::PeerConnectionState> states;
  std::vector<std::shared_ptr<rtc::RemoteTrack>> tracks;
  std::vector<rtc::IceCandidate> candidates;
  std::vector<rtc::IceCandidateError> candidate_errors;

  void on_ice_gathering_state_change(rtc::IceGatheringState s) override {
    std::lock_guard lock(m);
    if (s == rtc::IceGatheringState::Complete) ++gathered;
    cv.notify_all();
  }
  void on_connection_state_change(rtc::PeerConnectionState s) override {
    std::lock_guard lock(m);
    states.push_back(s);
    cv.notify_all();
  }
  void on_track(std::shared_ptr<rtc::RemoteTrack> t) override {
    std::lock_guard lock(m);
    tracks.push_back(std::move(t));
    cv.notify_all();
  }
  void on_ice_candidate(const rtc::IceCandidate& c) override {
    std::lock_guard lock(m);
    candidates.push_back(c);
  }
  void on_ice_candidate_error(const rtc::IceCandidateError& e) override {
    std::lock_guard lock(m);
    candidate_errors.push_back(e);
  }

  bool wait(std::function<bool()> pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, pred);
  }
  bool wait_gathered(std::chrono::milliseconds limit = 10s) {
    return wait([&] { return gathered > 0; }, limit);
  }
  bool wait_state(rtc::PeerConnectionState s, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return !states.empty() && states.back() == s; }, limit);
  }
  std::shared_ptr<rtc::RemoteTrack> wait_track(std::chrono::milliseconds limit = 5s) {
    wait([&] { return !tracks.empty(); }, limit);
    std::lock_guard lock(m);
    return tracks.empty() ? nullptr : tracks.front();
  }
};

inline rtc::Codec opus() { return {rtc::MediaKind::Audio, "audio/opus", 48000, 2, "", {}, 111}; }

inline std::shared_ptr<rtc::LocalTrack> call_track() {
  return std::make_shared<rtc::LocalTrack>(rtc::LocalTrack::Init{
      "hearthline-q4m-stream", "hearthline-q4m-track", "hearthline-q4m-audio", rtc::MediaKind::Audio, kCallSsrc,
      opus()});
}

inline hl::Result<std::shared_ptr<rtc::PeerConnection>> build(std::shared_ptr<Recorder> recorder,
                                                             rtc::Configuration config = {}) {
  rtc::MediaEngine engine;
  if (auto s = engine.register_codec(opus()); !s) return s.error();
  rtc::Interceptors interceptors;
  if (auto s = interceptors.register_defaults(engine); !s) return s.error();
  return rtc::PeerConnection::build(std::move(config), std::move(engine), interceptors, std::move(recorder),
                                    {"0.0.0.0:0"});
}

// Runs one awaitable on a private io_context with a time limit.
template <class T>
T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else result.emplace(std::move(value));
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("operation timed out");
  return std::move(*result);
}

inline void run(asio::awaitable<void> op, std::chrono::milliseconds limit = 10s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("operation timed out");
}

// An RTP packet of payload type 111 with `payload_size` bytes counting up from `fill`.
inline std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc,
                                            std::size_t payload_size = 60, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> payload(payload_size);
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = std::uint8_t(fill + i);
  return rtc::rtp::build_rtp(rtc::rtp::kOpusPayloadType, seq, ts, ssrc, payload);
}

}  // namespace rtc_test
