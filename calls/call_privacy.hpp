// The call's privacy control: one atomic 64-bit word with the muted bit (0), the stopped
// bit (1, never cleared) and a counter of mute changes (bits 2 to 63). Readers never wait:
// every read is a single atomic load. Shared by reference counting. Threads that sleep
// until something happens (the audio engine, the sender) watch the word so that a change
// wakes them at once instead of on their next look.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"

namespace live_audio {
struct LiveFrame;
}
namespace voice_call {
struct Command;
struct SharedView;
}  // namespace voice_call

namespace call_privacy {

inline constexpr std::uint64_t kMutedBit = 1;
inline constexpr std::uint64_t kStoppedBit = 2;
inline constexpr std::uint64_t kCounterStep = 4;

class Control {
 public:
  std::uint64_t snapshot() const { return word_.load(); }
  bool muted() const { return (word_.load() & kMutedBit) != 0; }
  bool stopped() const { return (word_.load() & kStoppedBit) != 0; }
  // Returns the word just before this change, or the current word when nothing changed.
  std::uint64_t set_muted(bool muted);
  // Zeroes the frame's samples when the word differs from its snapshot or is muted or
  // stopped; returns the word that was read.
  std::uint64_t sanitize(live_audio::LiveFrame& frame) const;
  void stop();

 private:
  friend class Watch;
  void changed();

  std::atomic<std::uint64_t> word_{0};
  std::mutex watchers_mutex_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
  std::uint64_t last_watcher_ = 0;
};

using SharedControl = std::shared_ptr<Control>;

// Calls `wake` after every change of the control's word (mute and stop) until dropped.
// `wake` runs on the changing thread and must return at once without touching the control.
class Watch {
 public:
  Watch(SharedControl control, std::function<void()> wake);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  SharedControl control_;
  std::uint64_t id_ = 0;
};

inline bool stopped_word(std::uint64_t word) { return (word & kStoppedBit) != 0; }
inline bool muted_word(std::uint64_t word) { return (word & kMutedBit) != 0; }
// The rule of sanitize for a word already read.
inline bool must_silence(std::uint64_t word, std::uint64_t snapshot) {
  return word != snapshot || (word & (kMutedBit | kStoppedBit)) != 0;
}

enum class Ending { Finished, HangupRequested, QuitRequested };
struct Supervised {
  Ending ending = Ending::Finished;
  hl::Status result;  // the in-call work's result when Finished
};

// Runs the call's in-call work and applies the window's commands as they arrive: hang-up
// and quit (or a closed channel) end the supervision, mute goes to the control and the
// view, others are discarded. On every ending the stopped bit is set before the work is
// released.
hl::rt::Task<Supervised> supervise(SharedControl control, hl::rt::Task<hl::Status> work,
                                   hl::rt::Receiver<voice_call::Command>& commands,
                                   voice_call::SharedView& view);

}  // namespace call_privacy
