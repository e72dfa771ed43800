// Sidetone: the newest 20 ms of the user's own microphone, mixed into the headphones at
// 0 to 30 percent. Owned by the engine thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace sidetone {

class Monitor {
 public:
  static constexpr std::size_t kHeld = 960;

  // Enabled: keeps the newest 960 samples. Not enabled: empties the queue.
  void push(std::span<const float> samples, bool enabled);
  // The sample plus the oldest held microphone sample at min(level, 30) percent, clamped
  // to [-1, 1]; level 0 or muted empties the queue and returns the sample unchanged.
  float mix(float sample, std::uint8_t level, bool muted);
  void clear() { held_.clear(); }
  std::size_t size() const { return held_.size(); }

 private:
  std::deque<float> held_;
};

}  // namespace sidetone
