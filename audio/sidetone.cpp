#include "audio/sidetone.hpp"

#include <algorithm>

namespace sidetone {

void Monitor::push(std::span<const float> samples, bool enabled) {
  if (!enabled) {
    held_.clear();
    return;
  }
  held_.insert(held_.end(), samples.begin(), samples.end());
  if (held_.size() > kHeld) held_.erase(held_.begin(), held_.end() - kHeld);
}

float Monitor::mix(float sample, std::uint8_t level, bool muted) {
  if (level == 0 || muted) {
    held_.clear();
    return sample;
  }
  float mic = 0.0f;
  if (!held_.empty()) {
    mic = held_.front();
    held_.pop_front();
  }
  float gain = static_cast<float>(std::min<std::uint8_t>(level, 30)) / 100.0f;
  return std::clamp(sample + gain * mic, -1.0f, 1.0f);
}

}  // namespace sidetone
