// Test doubles for the media tasks: virtual time, a recording RTP write, scripted track
// reads, and a tone with its detector.
#pragma once

#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <vector>

#include "calls/media_tasks.hpp"
#include "calls/opus_codec.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace media_test {

using live_audio::Clock;
using namespace std::chrono_literals;

// Time moves only when a task sleeps (or a test advances it); actions run when their time
// is reached.
class FakeTiming final : public live_audio::Timing {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Everything that is ready runs first (tests run on a single worker); a sleep that
  // loses a race is cancelled meanwhile and never moves the clock.
  hl::rt::Task<void> sleep(Clock::duration d) override {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 8; ++i) {
      co_await asio::post(ex, asio::use_awaitable);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
    advance(d);
  }
  hl::rt::Task<void> idle(live_audio::CaptureReceiver&) override {
    return sleep(live_audio::kIdleWait);
  }
  void advance(Clock::duration d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      for (auto it = actions_.begin(); it != actions_.end();) {
        if (it->first <= now_) {
          due.push_back(std::move(it->second));
          it = actions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& f : due) f();
  }
  void at(Clock::duration offset, std::function<void()> f) {
    std::lock_guard lock(mutex_);
    actions_.emplace_back(start_ + offset, std::move(f));
  }
  Clock::time_point start() const { return start_; }
  Clock::duration elapsed() const { return now() - start_; }

 private:
  mutable std::mutex mutex_;
  const Clock::time_point start_ = Clock::time_point{} + 1000s;
  Clock::time_point now_ = start_;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> actions_;
};

inline std::unique_ptr<hl::rt::Runtime> new_runtime(unsigned threads) {
  auto created = hl::rt::Runtime::create(threads);
  if (!created) throw std::runtime_error(created.error().display());
  return std::move(*created);
}

// Runs the task on a runtime of one worker, so that the order of events is fixed, and
// waits for it at most 20 s.
inline void run_single(hl::rt::Runtime& runtime, hl::rt::Task<void> task) {
  auto handle = runtime.spawn(std::move(task));
  auto status = handle.wait_for(std::chrono::seconds(20));
  if (!status) throw std::runtime_error("task did not finish");
  if (!*status) throw std::runtime_error(status->error().display());
}

inline std::vector<float> tone(double hz, std::size_t n, std::size_t offset = 0, float level = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = level * static_cast<float>(
                         std::sin(2 * std::numbers::pi * hz * double(offset + i) / 48000.0));
  return out;
}

// Power of one frequency relative to the signal's total power (1 for a pure tone).
inline double tone_share(const std::vector<float>& s, double hz) {
  if (s.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  double s1 = 0, s2 = 0, energy = 0;
  for (float x : s) {
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return energy == 0 ? 0 : 2 * power / (double(s.size()) * energy);
}

inline float peak(const std::vector<float>& s) {
  float p = 0;
  for (float x : s) p = std::max(p, std::fabs(x));
  return p;
}

// Decodes a run of RTP packets with a fresh decoder.
inline std::vector<float> decode_all(const std::vector<std::vector<std::uint8_t>>& packets) {
  auto decoder = opus_codec::Decoder::create();
  std::vector<float> out, buffer(5760);
  for (const auto& p : packets) {
    auto rtp = hl::rtc::rtp::parse_rtp(p);
    if (!rtp) continue;
    auto n = decoder->decode(std::span(p).subspan(rtp->header_size, rtp->payload_size), buffer);
    if (n) out.insert(out.end(), buffer.begin(), buffer.begin() + long(*n));
  }
  return out;
}

// Records every packet handed to the write; `behave` decides how each write ends. A write
// that ends takes its packet (as the track does right before sending), unless the sender
// abandoned it first; `sent` lists the packets that went out.
struct RecordingWrite {
  using Behaviour = std::function<hl::rt::Task<hl::Status>(std::size_t index)>;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;  // every write started
  std::vector<std::vector<std::uint8_t>> sent;
  Behaviour behave;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return packets.size();
  }

  live_audio::RtpWrite writer() {
    return [this](std::vector<std::uint8_t> packet, live_audio::SendClaimPtr claim) -> hl::rt::Task<hl::Status> {
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        index = packets.size();
        packets.push_back(packet);
      }
      hl::Status status;
      if (behave) status = co_await behave(index);
      if (claim->take()) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(packet));
      }
      co_return status;
    };
  }
};

inline hl::rt::Task<hl::Status> never_completes() {
  co_await hl::rt::sleep(std::chrono::hours(1));
  co_return hl::Status{};
}

// Reads scripted events; once they run out, the track ends.
// `asked`, when given, collects the time limit of every read.
inline live_audio::TrackRead scripted_reads(
    std::deque<hl::rtc::TrackEvent> events,
    std::shared_ptr<std::vector<std::chrono::milliseconds>> asked = nullptr) {
  auto queue = std::make_shared<std::deque<hl::rtc::TrackEvent>>(std::move(events));
  return [queue, asked](std::chrono::milliseconds limit) -> hl::rt::Task<hl::rtc::TrackEvent> {
    if (asked) asked->push_back(limit);
    if (queue->empty()) co_return hl::rtc::TrackEnded{};
    auto e = std::move(queue->front());
    queue->pop_front();
    co_return e;
  };
}

}  // namespace media_test
