#include "calls/call_privacy.hpp"

#include <algorithm>

#include "calls/live_audio.hpp"

namespace call_privacy {

std::uint64_t Control::set_muted(bool muted) {
  std::uint64_t w = word_.load();
  for (;;) {
    if (muted_word(w) == muted) return w;
    // Adding the step never touches bits 0 and 1; the counter wraps modulo 2^62.
    const std::uint64_t next = (w & ~kMutedBit) + (muted ? kMutedBit : 0) + kCounterStep;
    if (word_.compare_exchange_weak(w, next)) return w;
  }
}

std::uint64_t Control::sanitize(live_audio::LiveFrame& frame) const {
  const std::uint64_t w = word_.load();
  if (must_silence(w, frame.snapshot)) std::fill(frame.samples.begin(), frame.samples.end(), 0.0f);
  return w;
}

}  // namespace call_privacy
