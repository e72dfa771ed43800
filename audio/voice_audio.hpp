// Audio endpoints and stream formats, the call audio engine, the tone output and the
// audio settings files (audio.json, sidetone.json). Endpoint work happens on the calling
// thread with bounded waits; the engine and each tone output run on a thread of their own
// and are stopped and joined when their handle is dropped. Failures are error texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "calls/call_privacy.hpp"
#include "calls/live_audio.hpp"
#include "platform/audio/audio.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace voice_audio {

// Settings records.

struct Endpoint {
  std::string id;    // the only key by which an endpoint is found again
  std::string name;  // the name at the time it was listed; shown and used in messages
  bool operator==(const Endpoint&) const = default;
};

struct Selection {
  Endpoint input;   // the microphone
  Endpoint output;  // the headphones
  bool operator==(const Selection&) const = default;
};

// Stream formats and sample conversion.

enum class SampleKind : std::uint8_t { U8, I16, I24, I32, F32, F64 };

struct FormatInfo {
  std::size_t channels = 0;
  std::size_t block_align = 0;
  std::size_t bytes_per_sample = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t format_tag = 0;
  std::uint16_t bits_per_sample = 0;
  SampleKind kind = SampleKind::F32;
  bool operator==(const FormatInfo&) const = default;
};

hl::Result<FormatInfo> classify_format(const hl::audio::WaveFormat* format);

// Appends `frames` mono float samples: the plain average of each frame's channels, each
// scaled to [-1, 1] (non-finite samples count as 0).
hl::Status append_mono_f32(std::span<const std::byte> bytes, std::size_t frames,
                           const FormatInfo& format, std::vector<float>& out);

// Writes one sample, clamped to [-1, 1]; the destination holds the kind's width.
void write_sample(std::byte* destination, SampleKind kind, double value);
// Writes each value by the rule of write_sample into every channel of one frame after
// another.
void write_frames(std::byte* destination, std::span<const float> values,
                  const FormatInfo& format);

// Endpoints.

// The sound server session of the calling thread.
hl::Result<hl::audio::Session> enumerator();

struct Devices {
  std::vector<Endpoint> inputs;
  std::vector<Endpoint> outputs;
};
// Active microphones and outputs in the server's order; no partial lists.
hl::Result<Devices> devices();
// The active ones of the server's devices, in order. An identifier or a name that
// is not UTF-8 fails the whole listing: saved, it would never be found again.
hl::Result<std::vector<Endpoint>> active_endpoints(std::vector<hl::audio::Device> found);
inline constexpr std::string_view ENDPOINT_ID_ERROR = "ENDPOINT_ID_UTF16_ERROR=";
inline constexpr std::string_view NOT_UTF8 = "invalid UTF-8 sequence found";

template <class Stream>
struct Opened {
  Stream stream;      // opened, not started
  FormatInfo format;  // how samples are read from or written to its buffers
};

// Open a selection's microphone or headphones for a call at 48 kHz; another device rate
// is converted by the server to mono float.
hl::Result<Opened<hl::audio::CaptureStream>> open_input(hl::audio::Session& session,
                                                        const Endpoint& endpoint);
hl::Result<Opened<hl::audio::RenderStream>> open_output(hl::audio::Session& session,
                                                        const Endpoint& endpoint);

// Owns a started stream; dropping it stops the stream before it is released.
template <class Stream>
class Started {
 public:
  explicit Started(Stream stream) : stream_(std::move(stream)) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { (void)stream_.stop(); }
  Stream& operator*() { return stream_; }
  Stream* operator->() { return &stream_; }

 private:
  Stream stream_;
};

// The error slot of an audio thread.
struct ErrorSlot {
  std::mutex mutex;
  std::optional<std::string> text;

  void store(std::string message);
  std::optional<std::string> read();
};

// Texts of the endpoint opens and the engine.
namespace text {
inline constexpr std::string_view kStartCancelled = "Audio start cancelled";
inline constexpr std::string_view kInitializationFailed = "Audio initialization failed";
inline constexpr std::string_view kMicrophoneBufferMissing = "Microphone buffer missing";
inline constexpr std::string_view kSpeakerBufferMissing = "Speaker buffer missing";
inline constexpr std::string_view kRingingBufferUnavailable = "Ringing buffer unavailable";
inline constexpr std::string_view kRingingInvalidRate = "Ringing output has invalid sample rate";
inline constexpr std::string_view kLocalAppDataMissing = "LOCALAPPDATA missing";
// "Selected device unavailable: {name}. Choose it again in Audio settings."
std::string unavailable_choose_again(std::string_view name);
// "Selected device unavailable: {name}"
std::string unavailable(std::string_view name);
// "Ringing output unavailable: {name}. Choose another ringing output."
std::string ringing_unavailable(std::string_view name);
}  // namespace text

// The call audio engine.

// What went wrong in the engine's streams so far, without ending it: headphone underruns
// after playing began, and microphone backlogs beyond its buffer (or holes).
struct Glitches {
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> overruns{0};
};

class Audio {
 public:
  static constexpr std::size_t kCaptureQueue = live_audio::kCaptureQueueCapacity;  // 8
  static constexpr std::size_t kPlaybackQueue = live_audio::kPlaybackQueueCapacity;  // 12
  static constexpr std::chrono::seconds kStartLimit{8};

  // Opens the selection and starts capture and playback; waits at most 8 s for the
  // engine to come up. Fails at once with "Audio start cancelled" when the control is
  // already stopped.
  static hl::Result<Audio> start_controlled(const Selection& selection,
                                            call_privacy::SharedControl control);
  // The same with another start limit.
  static hl::Result<Audio> start_controlled(const Selection& selection,
                                            call_privacy::SharedControl control,
                                            std::chrono::milliseconds limit);

  Audio(Audio&&) noexcept = default;
  Audio& operator=(Audio&&) noexcept;
  // Sets the control's stopped bit and joins the engine thread.
  ~Audio();

  live_audio::PlaybackSender speaker;                 // decoded far-end audio in (12)
  std::optional<live_audio::CaptureReceiver> frames;  // 20 ms microphone frames out (8)
  std::shared_ptr<ErrorSlot> error;                   // the engine's fatal error, if any
  std::shared_ptr<const Glitches> glitches;            // counted by the engine as they happen
  call_privacy::SharedControl control;
  std::thread thread;

 private:
  Audio() = default;
  void release();
};

// The tone output.

class RingOutput {
 public:
  // Starts the ring tone on the output (none: the default output) at min(volume, 100);
  // returns at once. Failures appear in `error`.
  static RingOutput start(std::optional<Endpoint> output, std::uint8_t volume);

  RingOutput(RingOutput&&) noexcept = default;
  RingOutput& operator=(RingOutput&&) noexcept;
  // Stops the tone and joins its thread.
  ~RingOutput();

  // Stops the tone, joins the thread, and only then reads the error slot, so that a
  // failure that came late is not missed.
  std::optional<std::string> finish();

  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ErrorSlot> error;
  std::thread thread;

 private:
  RingOutput() = default;
  void release();
};

// The tone's envelope at t seconds: two 0.5 s bursts every 3 s.
double ring_envelope(double t);

// Settings files.

// The sidetone level 0..30 (percent), read by the engine.
inline std::atomic<std::uint8_t> SIDETONE{0};
inline constexpr std::uint8_t kMaxSidetone = 30;

hl::json::Value to_json(const Endpoint& endpoint);
hl::Result<Endpoint> endpoint_from(const hl::json::Node& node);

// {LOCALAPPDATA}/Hearthline/Voice/audio.json
hl::Result<std::filesystem::path> selection_path();
hl::Status save(const Selection& selection);
// None when nothing usable is saved.
std::optional<Selection> saved();
hl::Result<std::uint8_t> load_sidetone();
hl::Status save_sidetone(std::uint8_t level);

}  // namespace voice_audio
