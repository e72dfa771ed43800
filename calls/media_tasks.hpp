// The call's two media tasks. The sender takes 20 ms microphone frames from the capture
// queue, encodes them with Opus and writes them as RTP to the local track, within 100 ms
// of capture and only while the privacy word is what it was at capture. The receiver
// reads RTP from the remote track, decodes it (concealing short gaps) and offers the
// audio to the playback queue. Neither ever waits on the audio engine; each reports at
// most one error text and then ends. Time comes through Timing so tests can drive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calls/call_diagnostics.hpp"
#include "calls/call_privacy.hpp"
#include "calls/live_audio.hpp"
#include "platform/result/result.hpp"
#include "platform/rtc/peer_connection.hpp"
#include "platform/runtime/channel.hpp"

namespace live_audio {

inline constexpr Clock::duration kFrameDeadline = std::chrono::milliseconds(100);
inline constexpr Clock::duration kRecheck = std::chrono::milliseconds(5);
inline constexpr Clock::duration kIdleWait = std::chrono::milliseconds(3);
// The longest the idle sender sleeps without a frame or a change of the control word.
inline constexpr Clock::duration kIdleLimit = std::chrono::milliseconds(100);
inline constexpr std::chrono::milliseconds kReadLimit{8000};
// How long a write that has taken its packet may still take to report.
inline constexpr Clock::duration kClaimedWriteLimit = std::chrono::milliseconds(100);
inline constexpr unsigned kMaxConcealedFrames = 10;
inline constexpr std::size_t kEncodeBufferBytes = 4000;
inline constexpr std::size_t kDecodeBufferSamples = 5760;
inline constexpr float kNonzeroLevel = 0.00001f;

inline constexpr std::string_view kSendFailedPrefix = "Microphone send failed: ";
inline constexpr std::string_view kReceiveFailedPrefix = "Speaker receive failed: ";
inline constexpr std::string_view kNoRemoteAudio = "No remote audio received for eight seconds";
inline constexpr std::string_view kRemoteEnded = "Remote audio ended";

// Whole milliseconds, saturating; a negative duration counts as 0.
std::uint64_t whole_ms(Clock::duration d);

// The receiver's view of sequence numbers: late and repeated packets, and gaps to conceal.
struct SequenceStep {
  bool late = false;   // drop the packet
  unsigned conceal = 0;  // concealment frames before decoding it
};
class SequenceTracker {
 public:
  SequenceStep accept(std::uint16_t sequence);

 private:
  std::optional<std::uint16_t> expected_;
};

class Timing {
 public:
  virtual ~Timing() = default;
  virtual Clock::time_point now() const = 0;
  virtual hl::rt::Task<void> sleep(Clock::duration d) = 0;
  // The sender's wait while its queue is empty: until a frame may be waiting or the
  // control word changed (the sender's watch wakes `frames`). Fake clocks sleep kIdleWait.
  virtual hl::rt::Task<void> idle(CaptureReceiver& frames) = 0;
  // Until the write has finished or `step` passed; takes nothing from `write`. By default
  // sleep(step), which lets a fake clock decide.
  virtual hl::rt::Task<void> wait_write(hl::rt::Future<hl::Status>& write, Clock::duration step);
};
std::shared_ptr<Timing> real_timing();

enum class SendOutcome { Written, Expired, Changed, Stopped };
struct SendResult {
  SendOutcome outcome = SendOutcome::Written;
  hl::Status write;  // the write's result when Written
};

// Who decides a packet's outcome: the write, by taking the packet right before it goes
// out, or the sender, by abandoning it first. Exactly one of them wins, on any thread.
class SendClaim {
 public:
  // The write: true when the packet may go out; it then counts as written.
  bool take() { return settle(kTaken); }
  // The sender: true when the packet was abandoned before the write took it.
  bool abandon() { return settle(kAbandoned); }

 private:
  static constexpr int kPending = 0, kTaken = 1, kAbandoned = 2;
  bool settle(int outcome) {
    int pending = kPending;
    return state_.compare_exchange_strong(pending, outcome, std::memory_order_acq_rel);
  }
  std::atomic<int> state_{kPending};
};
using SendClaimPtr = std::shared_ptr<SendClaim>;

// Runs the pending write while checking, every 5 ms and at the deadline (capture + 100 ms),
// that the word is still `expected` and not stopped. A write that has completed, or that
// took the packet before the sender abandoned it, is always Written, so a packet that went
// out is counted and its sequence number never used again; otherwise it is abandoned for
// every other outcome. `write` is the pending write of the packet guarded by `claim`.
hl::rt::Task<SendResult> send_current(const call_privacy::Control& control, std::uint64_t expected,
                                      Clock::time_point captured_at, hl::rt::Task<hl::Status> write,
                                      SendClaimPtr claim, Timing& timing);

// The local track's RTP write, taking the claim right before the packet goes out, and the
// remote track's read with its time limit.
using RtpWrite = std::function<hl::rt::Task<hl::Status>(std::vector<std::uint8_t>, SendClaimPtr)>;
using TrackRead = std::function<hl::rt::Task<hl::rtc::TrackEvent>(std::chrono::milliseconds)>;
RtpWrite track_writer(std::shared_ptr<hl::rtc::LocalTrack> track);
TrackRead track_reader(std::shared_ptr<hl::rtc::RemoteTrack> track);

using ErrorSender = hl::rt::UnboundedSender<std::string>;

struct SenderInputs {
  CaptureReceiver frames;
  RtpWrite write;
  voice_call::CountsHandle counts;
  ErrorSender errors;
  call_privacy::SharedControl control;
  std::shared_ptr<Timing> timing = real_timing();
};
// Ends when the stopped bit is set or the capture queue's senders are gone; a failure puts
// "Microphone send failed: {error}" into the error channel.
hl::rt::Task<void> sender_task(SenderInputs inputs);

struct ReceiverInputs {
  TrackRead read;
  PlaybackSender speaker;
  ErrorSender errors;
  voice_call::CountsHandle counts;
};
// Ends only by failure, with "Speaker receive failed: {error}" in the error channel.
hl::rt::Task<void> receiver_task(ReceiverInputs inputs);

}  // namespace live_audio
