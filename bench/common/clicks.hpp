// A click train on the private sound server and an ear that times clicks where a device
// plays them. The microphone is a played one carrying silence and a click now and then; an
// ear listens on a monitor and notes when each click reached that sink: the read time less
// the age the server gives the samples. Both ends of a path are timed the same way, so the
// server's own reckoning of a monitor's latency cancels out of their difference.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/pulse_fixture.hpp"

namespace bench_clicks {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kClickLength = 96;  // 2 ms
constexpr float kClick = 0.8f;
// An arriving click counts once its samples pass this; codecs smear and scale it.
constexpr float kHeard = 0.2f;
constexpr auto kDeaf = std::chrono::milliseconds(300);  // after a click, its tail is ignored

class ClickMic {
 public:
  explicit ClickMic(std::chrono::milliseconds every)
      : mic_("clickmic",
             [this, period = std::uint64_t(every.count()) * 48](std::uint64_t n) {
               return clicking_ && n % period < kClickLength ? kClick : 0.0f;
             }),
        source(mic_.source) {}
  bool ready() const { return mic_.ready(); }
  void clicking(bool on) { clicking_ = on; }
  // Where the clicks are played, before any microphone stream takes them.
  std::string monitor() const { return mic_.monitor(); }

 private:
  std::atomic<bool> clicking_{false};  // read by the player from its start
  audio_test::PlayedMic mic_;

 public:
  const std::string source;
};

class Ear {
 public:
  explicit Ear(const std::string& monitor) {
    listener_ = std::thread([this, monitor] { listen(monitor); });
  }
  ~Ear() {
    stop_ = true;
    listener_.join();
  }
  bool failed() const { return failed_; }
  std::vector<Clock::time_point> clicks() {
    std::lock_guard lock(mutex_);
    return clicks_;
  }
  std::vector<float> peaks() {
    std::lock_guard lock(mutex_);
    return peaks_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    clicks_.clear();
    peaks_.clear();
    open_.reset();
  }

 private:
  void listen(const std::string& monitor) {
    auto session = hl::audio::Session::connect();
    if (!session) return void(failed_ = true);
    auto in = session->open_capture(monitor, hl::audio::float_mono(48000), std::chrono::milliseconds(100));
    if (!in || !in->start()) return void(failed_ = true);
    in->wake_when(240);  // the timing comes from the samples' age, not from the wake-up
    Clock::time_point last{};
    while (!stop_) {
      auto n = in->next_packet_frames();
      if (!n) return void(failed_ = true);
      if (!*n) {
        session->wait_activity(Clock::now() + std::chrono::milliseconds(50));
        continue;
      }
      auto age = in->latency();
      const auto read_at = Clock::now();
      auto packet = in->get_buffer();
      if (!packet || !age) return void(failed_ = true);
      const float* f = reinterpret_cast<const float*>(packet->data);
      for (std::uint32_t j = 0; f && j < packet->frames; ++j) {
        const float level = std::fabs(f[j]);
        const auto at = read_at - *age + std::chrono::microseconds(j * 1000000ll / 48000);
        std::lock_guard lock(mutex_);
        if (open_ && at - clicks_[*open_] < std::chrono::milliseconds(20))
          peaks_[*open_] = std::max(peaks_[*open_], level);
        if (level < kHeard || at - last < kDeaf) continue;
        last = at;
        clicks_.push_back(at);
        peaks_.push_back(level);
        open_ = clicks_.size() - 1;
      }
      (void)in->release_buffer(packet->frames);
    }
  }

  std::mutex mutex_;
  std::vector<Clock::time_point> clicks_;
  std::vector<float> peaks_;
  std::optional<std::size_t> open_;  // the latest click, whose peak may still be rising
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread listener_;
};

// Milliseconds from each click heard at `to` to the latest click at `from` before it, for
// those that came within `most`.
inline std::vector<double> delays_ms(const std::vector<Clock::time_point>& from,
                                     const std::vector<Clock::time_point>& to, std::chrono::milliseconds most) {
  std::vector<double> out;
  for (auto t : to) {
    std::optional<Clock::time_point> best;
    for (auto f : from)
      if (f <= t && (!best || f > *best)) best = f;
    if (best && t - *best < most) out.push_back(std::chrono::duration<double, std::milli>(t - *best).count());
  }
  return out;
}

}  // namespace bench_clicks
