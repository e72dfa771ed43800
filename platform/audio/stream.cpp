#include <cstring>
#include <utility>

#include "platform/audio/pulse_core.hpp"

namespace hl::audio {

namespace {

// A render stream keeps 30 ms queued, and the device 5 ms more (early requests make the
// device's share the request step); the server asks for room in 5 ms steps, so that what
// padding() reports, seen at a pass every 20 ms, is never more than 5 ms behind what is
// really queued. Those requests wake nobody: they wait until the owner next calls in. A
// capture stream delivers every 20 ms, one call frame. The capacity asked for bounds
// them from above.
constexpr std::chrono::microseconds kRenderTarget{30000};
constexpr std::chrono::microseconds kRenderRequest{5000};
constexpr std::chrono::microseconds kCaptureFragment{20000};

Result<pa_sample_spec> spec_of(const WaveFormat& f) {
  bool pcm = f.format_tag == kFormatPcm ||
             (f.format_tag == kFormatExtensible && f.sub_format == kSubtypePcm);
  bool flt = f.format_tag == kFormatFloat ||
             (f.format_tag == kFormatExtensible && f.sub_format == kSubtypeFloat);
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_INVALID;
  if (pcm && f.bits_per_sample == 8) spec.format = PA_SAMPLE_U8;
  if (pcm && f.bits_per_sample == 16) spec.format = PA_SAMPLE_S16LE;
  if (pcm && f.bits_per_sample == 24) spec.format = PA_SAMPLE_S24LE;
  if (pcm && f.bits_per_sample == 32) spec.format = PA_SAMPLE_S32LE;
  if (flt && f.bits_per_sample == 32) spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = f.samples_per_sec;
  spec.channels = static_cast<std::uint8_t>(f.channels);
  if (spec.format == PA_SAMPLE_INVALID || f.channels > PA_CHANNELS_MAX ||
      !pa_sample_spec_valid(&spec) || f.block_align != pa_frame_size(&spec))
    return pulse_error(PA_ERR_NOTSUPPORTED);
  return spec;
}

std::uint32_t bytes_for(std::chrono::microseconds t, const pa_sample_spec& spec) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(t.count()), &spec));
}

struct Stream {
  std::shared_ptr<Session::Core> core;
  pa_stream* stream = nullptr;
  WaveFormat format;
  std::size_t frame_bytes = 0;
  int failure = 0;
  // Readable or writable bytes from which the owner's wait ends.
  std::size_t wake_bytes = 1;
  // Render: underflows after playing began. Capture: holes and backlogs beyond capacity.
  std::uint64_t glitches = 0;
  std::size_t capacity_bytes = 0;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ~Stream() {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    // The disconnection goes out now rather than with the session's next call.
    core->pump();
  }

  Status check() const {
    HL_TRY(core->check_context());
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY: return {};
      case PA_STREAM_FAILED: return pulse_error(failure ? failure : PA_ERR_KILLED);
      default: return pulse_error(PA_ERR_BADSTATE);
    }
  }

  Status open(Flow flow, std::string_view id, const WaveFormat& wanted,
              std::chrono::microseconds capacity) {
    HL_TRY_ASSIGN(pa_sample_spec spec, spec_of(wanted));
    format = wanted;
    frame_bytes = pa_frame_size(&spec);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    std::string device(id);
    capacity_bytes = bytes_for(capacity, spec);

    HL_TRY(core->check_context());
    stream = pa_stream_new(core->context, flow == Flow::Capture ? "Hearthline capture"
                                                                : "Hearthline playback",
                           &spec, &map);
    if (!stream) return core->context_error();
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* self) {
          auto* me = static_cast<Stream*>(self);
          if (pa_stream_get_state(s) == PA_STREAM_FAILED)
            me->failure = pa_context_errno(pa_stream_get_context(s));
          me->core->stir();
        },
        this);
    // Data to read or room to write wakes the owner's wait.
    if (flow == Flow::Capture)
      pa_stream_set_read_callback(stream, on_readable, this);
    else
      pa_stream_set_write_callback(stream, on_writable, this);
    pa_stream_set_underflow_callback(
        stream, [](pa_stream*, void* self) { ++static_cast<Stream*>(self)->glitches; }, this);

    pa_buffer_attr attr;
    // A capture stream with a small limit stalls on sources that deliver large blocks.
    attr.maxlength = flow == Flow::Capture
                         ? static_cast<std::uint32_t>(-1)
                         : std::max(bytes_for(capacity, spec), bytes_for(kRenderTarget, spec));
    attr.tlength = bytes_for(std::min(capacity, kRenderTarget), spec);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = bytes_for(std::min(capacity, kRenderRequest), spec);
    attr.fragsize = bytes_for(std::min(capacity, kCaptureFragment), spec);
    auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
        (flow == Flow::Capture ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_EARLY_REQUESTS) |
        PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    int rc = flow == Flow::Capture
                 ? pa_stream_connect_record(stream, device.c_str(), &attr, flags)
                 : pa_stream_connect_playback(stream, device.c_str(), &attr, flags, nullptr,
                                              nullptr);
    if (rc < 0) return core->context_error();
    bool settled = core->wait_until(
        [&] {
          auto s = pa_stream_get_state(stream);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        Clock::now() + Session::kRoundTripLimit);
    if (!settled) return pulse_error(PA_ERR_TIMEOUT);
    return check();
  }

  Status confirm(pa_operation* op, int& success) {
    HL_TRY(core->finish(op));
    if (success == 0) return core->context_error();
    return {};
  }

  Status cork(bool paused) {
    HL_TRY(check());
    int success = -1;
    return confirm(pa_stream_cork(stream, paused ? 1 : 0, on_success, &success), success);
  }

  Status flush() {
    HL_TRY(check());
    int success = -1;
    return confirm(pa_stream_flush(stream, on_success, &success), success);
  }

  Result<std::chrono::microseconds> latency() {
    core->pump();
    HL_TRY(check());
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0) return core->context_error();
    auto t = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    return negative ? -t : t;
  }

  static void on_success(pa_stream*, int ok, void* success) { *static_cast<int*>(success) = ok; }

  void stir(std::size_t available) {
    if (available != static_cast<std::size_t>(-1) && available >= wake_bytes) core->stir();
  }
  static void on_readable(pa_stream* s, std::size_t, void* self) {
    static_cast<Stream*>(self)->stir(pa_stream_readable_size(s));
  }
  static void on_writable(pa_stream* s, std::size_t, void* self) {
    static_cast<Stream*>(self)->stir(pa_stream_writable_size(s));
  }

  void wake_when(Flow flow, std::uint32_t frames) {
    wake_bytes = std::max<std::size_t>(1, std::size_t{frames} * frame_bytes);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
    stir(flow == Flow::Capture ? pa_stream_readable_size(stream)
                               : pa_stream_writable_size(stream));
  }
};

}  // namespace

struct CaptureStream::State : Stream {
  const void* peeked = nullptr;
  std::size_t peeked_bytes = 0;
  bool holding = false;
  bool over = false;

  Status peek() {
    if (holding) return check();
    core->pump();
    HL_TRY(check());
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<std::size_t>(-1)) return core->context_error();
    // A backlog is counted once, when it first grows past what the stream may hold.
    if (readable > capacity_bytes && !std::exchange(over, true)) ++glitches;
    if (readable <= capacity_bytes) over = false;
    if (readable == 0) return {};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return core->context_error();
    if (bytes == 0) return {};
    if (!data) ++glitches;
    peeked = data;
    peeked_bytes = bytes;
    holding = true;
    return {};
  }

  void let_go() {
    if (holding) pa_stream_drop(stream);
    holding = false;
    peeked = nullptr;
    peeked_bytes = 0;
  }
};

struct RenderStream::State : Stream {
  std::uint32_t buffer_frames = 0;
  std::vector<std::byte> scratch;
  std::uint32_t lent = 0;
};

Result<CaptureStream> Session::open_capture(std::string_view id, const WaveFormat& format,
                                            std::chrono::microseconds capacity) {
  auto state = std::make_unique<CaptureStream::State>();
  state->core = core_;
  HL_TRY(state->open(Flow::Capture, id, format, capacity));
  CaptureStream out;
  out.state_ = std::move(state);
  return out;
}

Result<RenderStream> Session::open_render(std::string_view id, const WaveFormat& format,
                                          std::chrono::microseconds capacity) {
  auto state = std::make_unique<RenderStream::State>();
  state->core = core_;
  HL_TRY(state->open(Flow::Render, id, format, capacity));
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(state->stream);
  if (!attr) return core_->context_error();
  state->buffer_frames = static_cast<std::uint32_t>(attr->tlength / state->frame_bytes);
  state->scratch.resize(std::size_t{state->buffer_frames} * state->frame_bytes);
  RenderStream out;
  out.state_ = std::move(state);
  return out;
}

// Capture stream.

CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
CaptureStream::~CaptureStream() {
  if (state_ && state_->stream) state_->let_go();
}

Result<std::uint32_t> CaptureStream::next_packet_frames() {
  HL_TRY(state_->peek());
  return static_cast<std::uint32_t>(state_->peeked_bytes / state_->frame_bytes);
}

Result<CaptureStream::Packet> CaptureStream::get_buffer() {
  HL_TRY(state_->peek());
  Packet p;
  p.data = static_cast<const std::byte*>(state_->peeked);
  p.frames = static_cast<std::uint32_t>(state_->peeked_bytes / state_->frame_bytes);
  p.silent = state_->holding && !state_->peeked;
  return p;
}

Status CaptureStream::release_buffer(std::uint32_t) {
  if (!state_->holding) return pulse_error(PA_ERR_BADSTATE);
  state_->let_go();
  return state_->check();
}

Status CaptureStream::start() { return state_->cork(false); }
Status CaptureStream::stop() { return state_->cork(true); }
Status CaptureStream::reset() {
  state_->let_go();
  return state_->flush();
}
Result<std::chrono::microseconds> CaptureStream::latency() { return state_->latency(); }
std::uint64_t CaptureStream::overruns() const { return state_->glitches; }
void CaptureStream::wake_when(std::uint32_t frames) { state_->wake_when(Flow::Capture, frames); }
const WaveFormat& CaptureStream::format() const { return state_->format; }

// Render stream.

RenderStream::RenderStream(RenderStream&&) noexcept = default;
RenderStream& RenderStream::operator=(RenderStream&&) noexcept = default;
RenderStream::~RenderStream() = default;

std::uint32_t RenderStream::buffer_frames() const { return state_->buffer_frames; }

Result<std::uint32_t> RenderStream::padding() {
  state_->core->pump();
  HL_TRY(state_->check());
  std::size_t writable = pa_stream_writable_size(state_->stream);
  if (writable == static_cast<std::size_t>(-1)) return state_->core->context_error();
  std::size_t buffer = std::size_t{state_->buffer_frames} * state_->frame_bytes;
  std::size_t queued = writable < buffer ? buffer - writable : 0;
  return static_cast<std::uint32_t>(queued / state_->frame_bytes);
}

Result<std::byte*> RenderStream::get_buffer(std::uint32_t frames) {
  std::size_t bytes = std::size_t{frames} * state_->frame_bytes;
  if (state_->scratch.size() < bytes) state_->scratch.resize(bytes);
  state_->lent = frames;
  return state_->scratch.data();
}

Status RenderStream::release_buffer(std::uint32_t frames, bool silent) {
  if (frames > state_->lent) return pulse_error(PA_ERR_INVALID);
  state_->lent = 0;
  std::size_t bytes = std::size_t{frames} * state_->frame_bytes;
  if (silent) std::memset(state_->scratch.data(), 0, bytes);
  HL_TRY(state_->check());
  if (bytes == 0) return {};
  if (pa_stream_write(state_->stream, state_->scratch.data(), bytes, nullptr, 0,
                      PA_SEEK_RELATIVE) < 0)
    return state_->core->context_error();
  state_->core->pump();  // the frames go out now, not with the next call
  return {};
}

Status RenderStream::start() { return state_->cork(false); }
Status RenderStream::stop() { return state_->cork(true); }
Status RenderStream::reset() { return state_->flush(); }
Result<std::chrono::microseconds> RenderStream::latency() { return state_->latency(); }
std::uint64_t RenderStream::underruns() const { return state_->glitches; }
void RenderStream::wake_when(std::uint32_t frames) { state_->wake_when(Flow::Render, frames); }
const WaveFormat& RenderStream::format() const { return state_->format; }

}  // namespace hl::audio
