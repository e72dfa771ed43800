// Captured microphone frames and the two bounded queues between the call audio engine
// and the call's media tasks. Queue operations never wait: the engine thread and the
// tasks each take or offer and move on. All queue handles are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity = 0;
  std::size_t senders = 1;
  bool receiver = true;
};

// A sending end; copies are further sending ends. The queue is gone for the receiver
// once every sending end has been released.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Offers the item without waiting; a full queue or a released receiver refuses it.
  Offer offer(T item) {
    if (!state_) return Offer::Gone;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return Offer::Gone;
    if (state_->items.size() >= state_->capacity) return Offer::Full;
    state_->items.push_back(std::move(item));
    return Offer::Sent;
  }
  bool valid() const { return state_ != nullptr; }

 private:
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  std::shared_ptr<QueueState<T>> state_;
};

enum class Take { Item, Empty, Gone };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Takes the oldest item without waiting. Waiting items are still delivered after the
  // last sender is gone; Gone comes once the queue is empty.
  Take take(T& out) {
    if (!state_) return Take::Gone;
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return Take::Item;
    }
    return state_->senders == 0 ? Take::Gone : Take::Empty;
  }
  bool valid() const { return state_ != nullptr; }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    state_->items.clear();
  }
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<QueueState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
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
