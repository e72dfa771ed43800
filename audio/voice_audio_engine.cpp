// The call audio engine: one thread that cuts microphone frames for the call and plays the
// call's audio, with sidetone, for as long as the control is not stopped. It polls both
// streams once per pass, a pass every 20 ms (one frame, and what the headphones play
// meanwhile), and sleeps in between whatever the streams do, so that it wakes 50 times a
// second. A change of the control word ends a sleep early.
//
// Once playback has started, every later sample plays as late as the first one did: the
// headphones drain at their own pace whenever the engine writes. So the moment of the
// start sets the far-end audio's delay for as long as it flows, and the engine keeps that
// moment short: while it does not play, far-end audio wakes it at once, and while the start
// backlog gathers the headphones hold only a little silence, topped up by short passes.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "audio/sidetone.hpp"
#include "audio/voice_audio.hpp"
#include "platform/runtime/channel.hpp"

namespace voice_audio {

namespace {

using live_audio::Clock;
using live_audio::kFrameSamples;

constexpr auto kPass = std::chrono::milliseconds(20);
// A pass that leaves the headphones more room than this comes again this soon, so that
// the buffer is full again after a late pass or an underrun.
constexpr std::uint32_t kRenderTopUp = 240;
constexpr auto kTopUpPass = std::chrono::milliseconds(3);
// Silence the headphones hold while the start backlog gathers; passes every 3 ms keep it
// from running dry. A backlog that has not grown for a start's worth of time is left to
// the usual passes until audio comes again.
constexpr std::uint32_t kGatheringFill = 480;
constexpr auto kGatheringFor = std::chrono::milliseconds(60);
// Captured audio reaches the engine a little after it was heard.
constexpr auto kCaptureSlack = std::chrono::milliseconds(2);
constexpr std::size_t kPlaybackStart = 2880;
constexpr std::size_t kPlaybackMost = 9600;
constexpr std::size_t kPlaybackKept = 4800;
constexpr std::uint32_t kRenderChunk = 960;

// The engine's one start-up reply: success, with the waker of the engine's sleep, or an
// error text. The engine's thread drops the promise unsent when it ends without a reply.
struct Reply {
  std::optional<std::string> error;
  hl::audio::Waker wake;
};

struct Engine {
  Selection selection;
  call_privacy::SharedControl control;
  std::shared_ptr<ErrorSlot> error;
  std::shared_ptr<Glitches> glitches;
  // Set while the engine does not play: far-end audio then wakes it.
  std::shared_ptr<std::atomic<bool>> idle;
  live_audio::CaptureSender frames;
  live_audio::PlaybackReceiver incoming;
  hl::rt::Promise<Reply> ready;

  bool stopped() const { return control->stopped(); }
  void run();
  // The running part; an error text when it ends with one.
  std::optional<std::string> loop(hl::audio::Session& session, hl::audio::CaptureStream& mic,
                                  const FormatInfo& in, hl::audio::RenderStream& out,
                                  const FormatInfo& fmt);
};

void Engine::run() {
  hl::rt::Promise<Reply> ready = std::move(this->ready);

  auto session = enumerator();
  if (!session) return error->store(session.error().text());
  if (stopped()) return error->store(std::string(text::kStartCancelled));

  auto input = open_input(*session, selection.input);
  auto output = open_output(*session, selection.output);
  if (!input || !output) {
    std::string why = !input ? input.error().text() : output.error().text();
    ready.send(Reply{why, {}});
    return error->store(std::move(why));
  }
  // The caller may have given up while the devices were opening.
  if (stopped()) return error->store(std::string(text::kStartCancelled));

  if (auto s = input->stream.start(); !s) return error->store(s.error().text());
  Started<hl::audio::CaptureStream> mic(std::move(input->stream));
  if (auto s = output->stream.start(); !s) return error->store(s.error().text());
  Started<hl::audio::RenderStream> speaker(std::move(output->stream));

  ready.send(Reply{std::nullopt, session->waker()});
  if (auto why = loop(*session, *mic, input->format, *speaker, output->format))
    error->store(*why);
}

std::optional<std::string> Engine::loop(hl::audio::Session& session,
                                        hl::audio::CaptureStream& mic, const FormatInfo& in,
                                        hl::audio::RenderStream& out, const FormatInfo& fmt) {
  // A mute or a stop ends the sleep at once.
  call_privacy::Watch watch(control, [wake = session.waker()] { wake(); });
  std::uint64_t snapshot = control->snapshot();
  Clock::time_point pending = Clock::now();
  std::uint32_t rtp = 0;
  std::deque<float> capture, playback;
  sidetone::Monitor monitor;
  bool playing = false;
  std::vector<float> samples, rendered;
  const std::uint32_t buffer = out.buffer_frames();
  Clock::time_point next_pass = Clock::now();
  Clock::time_point last_intake{};

  for (;;) {
    if (stopped()) return std::nullopt;
    bool discarding = false;

    auto size = mic.next_packet_frames();
    if (!size) return size.error().text();
    while (*size != 0) {
      auto packet = mic.get_buffer();
      if (!packet) return packet.error().text();
      const Clock::time_point instant = Clock::now();
      const std::uint64_t word = control->snapshot();

      if (word != snapshot || discarding || call_privacy::stopped_word(word)) {
        if (word != snapshot) {
          capture.clear();
          monitor.clear();
          discarding = true;
          snapshot = word;
        }
        if (auto r = mic.release_buffer(packet->frames); !r) return r.error().text();
        if (call_privacy::stopped_word(word)) return std::nullopt;
        size = mic.next_packet_frames();
        if (!size) return size.error().text();
        continue;
      }

      samples.clear();
      hl::Status converted;
      if (packet->silent || call_privacy::muted_word(word)) {
        samples.assign(packet->frames, 0.0f);
      } else if (!packet->data) {
        converted = hl::Error::other(std::string(text::kMicrophoneBufferMissing));
      } else {
        converted = append_mono_f32(
            std::span(packet->data, std::size_t{packet->frames} * in.block_align),
            packet->frames, in, samples);
      }
      auto released = mic.release_buffer(packet->frames);
      if (!converted) return converted.error().text();
      if (!released) return released.error().text();

      monitor.push(samples, SIDETONE.load(std::memory_order_relaxed) != 0 &&
                                !call_privacy::muted_word(word));
      if (capture.empty()) pending = instant;
      capture.insert(capture.end(), samples.begin(), samples.end());
      while (capture.size() >= kFrameSamples) {
        live_audio::LiveFrame frame;
        frame.samples.assign(capture.begin(), capture.begin() + kFrameSamples);
        capture.erase(capture.begin(), capture.begin() + kFrameSamples);
        frame.snapshot = snapshot;
        frame.captured_at = pending;
        frame.rtp_timestamp = rtp;
        rtp += kFrameSamples;
        // Whatever follows the first frame cut came with this packet, however long it is.
        pending = instant;
        if (frames.offer(std::move(frame)) == live_audio::Offer::Gone) return std::nullopt;
      }
      discarding = false;
      size = mic.next_packet_frames();
      if (!size) return size.error().text();
    }


    live_audio::PlaybackChunk chunk;
    while (incoming.take(chunk) == live_audio::Take::Item) {
      last_intake = Clock::now();
      playback.insert(playback.end(), chunk.begin(), chunk.end());
      if (playback.size() > kPlaybackMost)
        playback.erase(playback.begin(), playback.end() - kPlaybackKept);
    }
    if (playback.size() >= kPlaybackStart) playing = true;
    const bool gathering =
        !playing && !playback.empty() && Clock::now() - last_intake < kGatheringFor;

    auto queued = out.padding();
    if (!queued) return queued.error().text();
    std::uint32_t room = *queued < buffer ? buffer - *queued : 0;
    const std::uint32_t fill =
        gathering ? (*queued < kGatheringFill ? kGatheringFill - *queued : 0) : room;
    if (fill) {
      const std::uint32_t n = std::min(fill, kRenderChunk);
      auto data = out.get_buffer(n);
      if (!data) return data.error().text();
      if (!*data) {
        (void)out.release_buffer(n, true);
        return std::string(text::kSpeakerBufferMissing);
      }
      const bool muted = control->muted();
      rendered.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        float s = 0.0f;
        if (playing && !playback.empty()) {
          s = playback.front();
          playback.pop_front();
        }
        const std::uint8_t level = SIDETONE.load(std::memory_order_relaxed);
        if (level == 0 || muted)
          monitor.clear();  // what mix does then, without a call per sample
        else
          s = monitor.mix(s, level, muted);
        rendered[i] = s;
      }
      write_frames(*data, rendered, fmt);
      if (auto r = out.release_buffer(n, false); !r) return r.error().text();
      if (playback.empty()) playing = false;
      room -= n;
    }
    idle->store(!playing, std::memory_order_relaxed);
    glitches->underruns.store(out.underruns(), std::memory_order_relaxed);
    glitches->overruns.store(mic.overruns(), std::memory_order_relaxed);
    // On the 20 ms grid, or at once when a pass was missed; sooner to top up, or when
    // the frame being gathered is due, so that a complete frame does not wait.
    const Clock::time_point now = Clock::now();
    next_pass = std::max(next_pass + kPass, now);
    if (room > kRenderTopUp || gathering) next_pass = std::min(next_pass, now + kTopUpPass);
    const auto frame_due = now + std::chrono::microseconds((kFrameSamples - capture.size()) * 1000000 /
                                                           live_audio::kSampleRate) + kCaptureSlack;
    if (frame_due < next_pass) next_pass = frame_due;
    session.sleep(next_pass);
  }
}

}  // namespace

hl::Result<Audio> Audio::start_controlled(const Selection& selection,
                                          call_privacy::SharedControl control) {
  return start_controlled(selection, std::move(control), kStartLimit);
}

hl::Result<Audio> Audio::start_controlled(const Selection& selection,
                                          call_privacy::SharedControl control,
                                          std::chrono::milliseconds limit) {
  if (control->stopped()) return hl::Error::other(std::string(text::kStartCancelled));
  auto [frames_tx, frames_rx] = live_audio::capture_queue();
  auto [speaker_tx, speaker_rx] = live_audio::playback_queue();
  auto [ready, reply] = hl::rt::oneshot<Reply>();
  auto error = std::make_shared<ErrorSlot>();
  auto glitches = std::make_shared<Glitches>();
  auto idle = std::make_shared<std::atomic<bool>>(true);

  Audio audio;
  audio.speaker = std::move(speaker_tx);
  audio.frames = std::move(frames_rx);
  audio.error = error;
  audio.glitches = glitches;
  audio.control = control;
  audio.thread =
      std::thread([engine = Engine{selection, control, error, glitches, idle, std::move(frames_tx),
                                   std::move(speaker_rx), std::move(ready)}]() mutable {
        pthread_setname_np(pthread_self(), "hl-call-audio");
        try {
          engine.run();
        } catch (...) {
          // An engine that ended abnormally is joined and its failure discarded.
        }
      });

  auto got = reply.get_for(limit);
  if (got.has_value() && !got.value().error) {
    audio.speaker.on_sent([idle, wake = got.value().wake] {
      if (idle->load(std::memory_order_relaxed)) wake();
    });
    return audio;
  }
  // Dropping the handle stops the engine and joins it; every wait of the thread is bounded.
  std::string why = got.has_value() ? *got.take().error : std::string(text::kInitializationFailed);
  audio.release();
  return hl::Error::other(std::move(why));
}

void Audio::release() {
  if (control) control->stop();
  if (thread.joinable()) thread.join();
}

Audio& Audio::operator=(Audio&& other) noexcept {
  if (this != &other) {
    release();
    speaker = std::move(other.speaker);
    frames = std::move(other.frames);
    error = std::move(other.error);
    glitches = std::move(other.glitches);
    control = std::move(other.control);
    thread = std::move(other.thread);
  }
  return *this;
}

Audio::~Audio() { release(); }

}  // namespace voice_audio
