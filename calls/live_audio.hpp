// Captured microphone frames and the two bounded queues between the call audio engine
// and the call's media tasks. Queue operations never wait: the engine thread and the
// tasks each take or offer and move on. All queue handles are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/channel.hpp"

namespace live_audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 960;  // 20 ms mono
inline constexpr std::size_t kCaptureQueueCapacity = 8;
inline constexpr std::size_t kPlaybackQueueCapacity = 12;

using Clock = std::chrono::steady_clock;

struct LiveFrame {
  std::vector<float> samples;      // kFrameSamples mono samples at 48 kHz
  std::uint64_t snapshot = 0;      // the privacy control word when these samples were captured
  Clock::time_point captured_at;   // capture instant of the first sample
  std::uint32_t rtp_timestamp = 0;  // sample count since engine start
};

enum class Offer { Sent, Full, Gone };
enum class Take { Item, Empty, Gone };

// A sending end; copies are further sending ends. The queue is gone for the receiver
// once every sending end has been released.
template <class T>
class Sender {
 public:
  Sender() = default;  // an end of no queue: every offer is refused as Gone
  explicit Sender(hl::rt::Sender<T> inner) : inner_(std::move(inner)) {}

  // Offers the item without waiting; a full queue or a released receiver refuses it.
  Offer offer(T item) const {
    if (!inner_) return Offer::Gone;
    switch (inner_->try_send(std::move(item))) {
      case hl::rt::TrySend::Sent:
        if (sent_) sent_();
        return Offer::Sent;
      case hl::rt::TrySend::Full: return Offer::Full;
      case hl::rt::TrySend::Closed: break;
    }
    return Offer::Gone;
  }
  bool valid() const { return inner_.has_value(); }
  // Called, on the offering thread, after each item this end (or a later copy) sent: how
  // a receiver that sleeps on something else of its own learns of the item at once.
  void on_sent(std::function<void()> sent) { sent_ = std::move(sent); }

 private:
  std::optional<hl::rt::Sender<T>> inner_;
  std::function<void()> sent_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // an end of no queue: always Gone
  explicit Receiver(hl::rt::Receiver<T> inner) : inner_(std::move(inner)) {}

  // Takes the oldest item without waiting. Waiting items are still delivered after the
  // last sender is gone; Gone comes once the queue is empty.
  Take take(T& out) {
    if (!inner_) return Take::Gone;
    auto got = inner_->try_receive();
    if (got.has_value()) {
      out = got.take();
      return Take::Item;
    }
    return got.is_closed() ? Take::Gone : Take::Empty;
  }
  // Suspends until an item may be waiting, the queue is gone, the waker was used, or
  // `limit` passed; takes nothing.
  hl::rt::Task<void> wait_ready(Clock::duration limit) {
    if (!inner_) co_return;
    (void)co_await inner_->wait_ready(limit);
  }
  hl::rt::ReceiverWaker waker() const { return inner_ ? inner_->waker() : hl::rt::ReceiverWaker{}; }
  bool valid() const { return inner_.has_value(); }

 private:
  std::optional<hl::rt::Receiver<T>> inner_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto [tx, rx] = hl::rt::channel<T>(capacity);
  return {Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

// Microphone frames from the engine to the sender task (capacity 8).
using CaptureSender = Sender<LiveFrame>;
using CaptureReceiver = Receiver<LiveFrame>;
// Decoded far-end audio, lists of 48 kHz mono samples, from the receiver task to the
// engine (capacity 12).
using PlaybackChunk = std::vector<float>;
using PlaybackSender = Sender<PlaybackChunk>;
using PlaybackReceiver = Receiver<PlaybackChunk>;

std::pair<CaptureSender, CaptureReceiver> capture_queue();
std::pair<PlaybackSender, PlaybackReceiver> playback_queue();

}  // namespace live_audio
