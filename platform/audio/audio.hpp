// Audio endpoints and polled shared-mode streams on the sound server (libpulse). A Session
// and its streams belong to the thread that connected it, which runs the session's main
// loop inside its calls: there is no loop thread, and nothing the server sends wakes the
// owner unless it waits for it (Session::wait_activity). Every server round trip waits a
// bounded time. Streams are pinned to their device: a device that goes away ends the
// stream with an error instead of moving it elsewhere. Streams never call back: their
// owner polls them, and may sleep between looks (Session::sleep) or until a stream of its
// session has something for it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::audio {

// Format tags and sub-formats of a stream format.
inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatFloat = 3;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};
inline constexpr Guid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// A stream format: interleaved frames of `channels` samples, each `bits_per_sample` wide
// in little-endian order. The extensible fields count only with kFormatExtensible.
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  Guid sub_format{};
};

// Mono 32-bit float at `rate` frames per second.
WaveFormat float_mono(std::uint32_t rate);

// "{message} (0x{code as 8 upper-case hex digits})", or only the parenthesised code
// when there is no message.
std::string platform_text(std::string_view message, std::uint32_t code);

enum class Flow { Capture, Render };

struct Device {
  std::string id;           // the server's name of the device; how it is found again
  std::string description;  // the name shown to people
  bool active = false;      // present, not a monitor, and not on an unplugged port
  // The device's own format. One that has no exact form here (24 bits in 32, big-endian,
  // companded) is reported as 32-bit float, which the server converts to.
  WaveFormat format;
};

class Session;

// Ends the wait_activity of a session's owner early. Callable from any thread, and
// harmless once the session is gone.
class Waker {
 public:
  void operator()() const;

  struct Activity;

 private:
  friend class Session;
  std::shared_ptr<Activity> activity_;
};

// A capture stream. next_packet_frames peeks at the next packet without taking it;
// get_buffer hands it out until release_buffer. A hole in the captured stream comes as
// a silent packet without data.
class CaptureStream {
 public:
  struct Packet {
    const std::byte* data = nullptr;  // null for a silent packet
    std::uint32_t frames = 0;
    bool silent = false;
  };

  CaptureStream() = default;
  CaptureStream(CaptureStream&&) noexcept;
  CaptureStream& operator=(CaptureStream&&) noexcept;
  ~CaptureStream();

  Result<std::uint32_t> next_packet_frames();
  Result<Packet> get_buffer();
  Status release_buffer(std::uint32_t frames);

  Status start();
  Status stop();
  Status reset();
  // Age of the oldest captured frame not yet read, as the server reckons it.
  Result<std::chrono::microseconds> latency();
  // Times the stream held more than its capacity unread, or had a hole, since it opened.
  std::uint64_t overruns() const;
  // The session's wait_activity ends for this stream's data only once at least `frames`
  // frames are waiting to be read (1 at first); at once when that many already are.
  void wake_when(std::uint32_t frames);
  const WaveFormat& format() const;

  struct State;

 private:
  friend class Session;
  std::unique_ptr<State> state_;
};

// A render stream. The server keeps up to buffer_frames() queued; padding() is how many of
// them are still waiting to be played. get_buffer lends room for that many frames, which
// release_buffer queues (as silence when `silent`).
class RenderStream {
 public:
  RenderStream() = default;
  RenderStream(RenderStream&&) noexcept;
  RenderStream& operator=(RenderStream&&) noexcept;
  ~RenderStream();

  std::uint32_t buffer_frames() const;
  Result<std::uint32_t> padding();
  Result<std::byte*> get_buffer(std::uint32_t frames);
  Status release_buffer(std::uint32_t frames, bool silent);

  Status start();
  Status stop();
  Status reset();
  // Time until a frame queued now is heard, as the server reckons it.
  Result<std::chrono::microseconds> latency();
  // Times the device ran out of queued frames after playing began, since it opened.
  std::uint64_t underruns() const;
  // The session's wait_activity ends for this stream's room only once the server takes at
  // least `frames` more frames (1 at first); at once when it already does.
  void wake_when(std::uint32_t frames);
  const WaveFormat& format() const;

  struct State;

 private:
  friend class Session;
  std::unique_ptr<State> state_;
};

class Session {
 public:
  // Limits of the waits on the server.
  static constexpr std::chrono::milliseconds kConnectLimit{3000};
  static constexpr std::chrono::milliseconds kRoundTripLimit{2000};

  // Connects to the user's sound server; never starts one.
  static Result<Session> connect();

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Devices in the server's order; monitors of outputs are left out.
  Result<std::vector<Device>> devices(Flow flow);
  // The device the server finds for this identifier; it may report another identifier
  // (the server also resolves indexes and aliases), which the caller checks.
  Result<Device> device(Flow flow, std::string_view id);
  Result<Device> default_device(Flow flow);

  // Opens a stopped stream on the device in `format`, converted by the server when the
  // device's own format differs. `capacity` is the most the stream holds.
  Result<CaptureStream> open_capture(std::string_view id, const WaveFormat& format,
                                     std::chrono::microseconds capacity);
  Result<RenderStream> open_render(std::string_view id, const WaveFormat& format,
                                   std::chrono::microseconds capacity);

  // Sleeps until a stream of this session has captured data, wants data or has failed,
  // or a Waker of it was called, since the last wait returned; or until the deadline.
  // False when the deadline ended it. For the session's owner thread only.
  bool wait_activity(std::chrono::steady_clock::time_point deadline);
  // Sleeps until the deadline or a Waker of it (also one used since the last sleep),
  // whatever the streams do; what the server sent meanwhile is taken in by the next
  // stream call. False when the deadline ended it. For the owner thread only.
  bool sleep(std::chrono::steady_clock::time_point deadline);
  Waker waker() const;

  struct Core;

 private:
  explicit Session(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace hl::audio
