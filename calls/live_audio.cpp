#include "calls/live_audio.hpp"

namespace live_audio {

std::pair<CaptureSender, CaptureReceiver> capture_queue() {
  return bounded_queue<LiveFrame>(kCaptureQueueCapacity);
}

std::pair<PlaybackSender, PlaybackReceiver> playback_queue() {
  return bounded_queue<PlaybackChunk>(kPlaybackQueueCapacity);
}

}  // namespace live_audio
