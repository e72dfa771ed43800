// Two calls' media stacks in one process, connected on loopback through the call's media
// engine, track and handler, with stand-ins for the audio engine that feed tone frames
// into the capture queue and drain the playback queue. Used by the loopback call test and
// the call benchmark; not part of the program.
#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "calls/call_diagnostics.hpp"
#include "calls/media_engine.hpp"
#include "calls/media_tasks.hpp"
#include "calls/voice_call.hpp"
#include "platform/json/json.hpp"
#include "platform/rtc/description.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace loopback_pair {

using namespace std::chrono_literals;
using live_audio::Clock;

struct Side {
  voice_call::CallSignals signals = voice_call::make_call_signals();
  std::shared_ptr<hl::rtc::PeerConnection> pc;
  std::shared_ptr<hl::rtc::LocalTrack> track = voice_call::make_track();
  call_privacy::SharedControl control = std::make_shared<call_privacy::Control>();
  voice_call::CountsHandle counts = std::make_shared<voice_call::SharedCounts>();
  std::pair<live_audio::CaptureSender, live_audio::CaptureReceiver> capture =
      live_audio::capture_queue();
  std::pair<live_audio::PlaybackSender, live_audio::PlaybackReceiver> playback =
      live_audio::playback_queue();
  std::pair<hl::rt::UnboundedSender<std::string>, hl::rt::Receiver<std::string>> errors =
      hl::rt::unbounded_channel<std::string>();
  std::vector<float> heard;
  voice_call::Tasks tasks;

  hl::Status build() {
    HL_TRY_ASSIGN(auto engine, voice_call::build_media_engine());
    hl::rtc::Interceptors interceptors;
    HL_TRY(interceptors.register_defaults(engine));
    HL_TRY_ASSIGN(pc, hl::rtc::PeerConnection::build(
                          voice_call::call_configuration(), std::move(engine), interceptors,
                          signals.handler, {std::string(voice_call::kUdpAddress)}));
    return pc->add_track(track);
  }
};

// Builds both sides on the runtime's threads, where the call session builds its connection:
// their transports then run on the runtime's workers.
inline hl::Status build_on(hl::rt::Runtime& runtime, Side& a, Side& b) {
  auto both = [](Side& a, Side& b) -> hl::rt::Task<hl::Status> {
    HL_CO_TRY(a.build());
    co_return b.build();
  };
  return runtime.block_on(both(a, b));
}

// The complete local description as the server would carry it: JSON text.
inline hl::rt::Task<hl::Result<std::string>> complete_description(Side& side) {
  auto got = co_await hl::rt::timeout(std::chrono::seconds(15), side.signals.gathered.receive());
  if (!got || !*got) co_return hl::Error::other("Network candidate gathering timed out");
  auto d = side.pc->local_description();
  if (!d) co_return hl::Error::other("Local description missing");
  co_return hl::json::compact(hl::rtc::to_json(*d));
}

// Offer from a, answer from b, until both report Connected (read every 10 ms, as the
// session does).
inline hl::rt::Task<hl::Status> negotiate(Side& a, Side& b) {
  HL_CO_TRY_ASSIGN(auto offer, a.pc->create_offer());
  HL_CO_TRY(a.pc->set_local_description(offer));
  HL_CO_TRY_ASSIGN(auto offer_text, co_await complete_description(a));
  HL_CO_TRY_ASSIGN(auto remote_offer, hl::rtc::parse_description_json(offer_text));
  HL_CO_TRY(b.pc->set_remote_description(remote_offer));
  HL_CO_TRY_ASSIGN(auto answer, b.pc->create_answer());
  HL_CO_TRY(b.pc->set_local_description(answer));
  HL_CO_TRY_ASSIGN(auto answer_text, co_await complete_description(b));
  HL_CO_TRY_ASSIGN(auto remote_answer, hl::rtc::parse_description_json(answer_text));
  HL_CO_TRY(a.pc->set_remote_description(remote_answer));
  const auto limit = Clock::now() + std::chrono::seconds(10);
  using State = hl::rtc::PeerConnectionState;
  while (voice_call::read_state(*a.signals.state) != State::Connected ||
         voice_call::read_state(*b.signals.state) != State::Connected) {
    if (Clock::now() > limit) co_return hl::Error::other("not connected");
    co_await hl::rt::sleep(10ms);
  }
  co_return hl::Status{};
}

inline std::vector<float> tone(double hz, std::size_t n, std::size_t offset) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 0.5f * static_cast<float>(
                        std::sin(2 * std::numbers::pi * hz * double(offset + i) / 48000.0));
  return out;
}

// Told each frame's RTP timestamp and capture instant.
using FrameObserver = std::function<void(std::uint32_t, Clock::time_point)>;

// Stands in for the audio engine's capture side: `count` tone frames, one every
// `interval`; the queue closes at the end. Both tones repeat every 5 frames, so the frames
// are made once.
inline hl::rt::Task<void> feed(live_audio::CaptureSender frames,
                               call_privacy::SharedControl control, double hz, std::uint32_t count,
                               Clock::duration interval, FrameObserver observe) {
  constexpr std::uint32_t kPeriod = 5;
  std::vector<std::vector<float>> made;
  for (std::uint32_t i = 0; i < kPeriod; ++i)
    made.push_back(tone(hz, live_audio::kFrameSamples, i * live_audio::kFrameSamples));
  auto next = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    live_audio::LiveFrame f;
    f.samples = made[i % kPeriod];
    f.snapshot = control->snapshot();
    f.captured_at = Clock::now();
    f.rtp_timestamp = i * 960;
    if (observe) observe(f.rtp_timestamp, f.captured_at);
    while (frames.offer(f) == live_audio::Offer::Full) co_await hl::rt::sleep(2ms);
    next += interval;
    co_await hl::rt::sleep_until(next);
  }
}

// Stands in for the engine's playback side: takes every chunk as it comes until told to
// stop.
inline hl::rt::Task<void> drain(live_audio::PlaybackReceiver& chunks, std::vector<float>& heard,
                                std::shared_ptr<std::atomic<bool>> done) {
  std::vector<float> chunk;
  while (!done->load()) {
    while (chunks.take(chunk) == live_audio::Take::Item)
      heard.insert(heard.end(), chunk.begin(), chunk.end());
    co_await chunks.wait_ready(50ms);
  }
}

inline void start_sender(Side& side, live_audio::RtpWrite write) {
  side.tasks.push(hl::rt::spawn(live_audio::sender_task(
      {std::move(side.capture.second), std::move(write), side.counts, side.errors.first,
       side.control})));
}

// The receiver starts once the first packet has made the remote track appear.
inline hl::rt::Task<hl::Status> start_receiver(Side& side) {
  auto remote = co_await hl::rt::timeout(std::chrono::seconds(5), side.signals.tracks.receive());
  if (!remote || !*remote) co_return hl::Error::other("no remote track");
  side.tasks.push(hl::rt::spawn(live_audio::receiver_task(
      {live_audio::track_reader(std::move(**remote)), side.playback.first, side.errors.first,
       side.counts})));
  co_return hl::Status{};
}

// Audio both ways: `count` frames each, A at 440 Hz and B at 660 Hz, written through
// write_a and write_b; returns when the last packets had time to arrive.
inline hl::rt::Task<hl::Status> talk(Side& a, Side& b, live_audio::RtpWrite write_a,
                                     live_audio::RtpWrite write_b, std::uint32_t count,
                                     Clock::duration interval, FrameObserver observe_a = {}) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto drain_a = hl::rt::spawn(drain(a.playback.second, a.heard, done));
  auto drain_b = hl::rt::spawn(drain(b.playback.second, b.heard, done));
  start_sender(a, std::move(write_a));
  start_sender(b, std::move(write_b));
  auto feed_a = hl::rt::spawn(feed(std::move(a.capture.first), a.control, 440, count, interval,
                                         std::move(observe_a)));
  auto feed_b = hl::rt::spawn(feed(std::move(b.capture.first), b.control, 660, count, interval, {}));
  hl::Status status = co_await start_receiver(a);
  if (status) status = co_await start_receiver(b);
  (void)co_await feed_a.join();
  (void)co_await feed_b.join();
  co_await hl::rt::sleep(300ms);  // the last packets cross loopback
  done->store(true);
  (void)co_await drain_a.join();
  (void)co_await drain_b.join();
  co_return status;
}

}  // namespace loopback_pair
