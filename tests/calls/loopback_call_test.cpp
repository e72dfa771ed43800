// Two calls' media stacks in one process: offer, gathering, answer, ICE, DTLS and SRTP on
// loopback through the call's media engine, track and handler, then tone audio both ways
// through the real sender and receiver tasks, fed and drained through the queues.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "calls/call_diagnostics.hpp"
#include "calls/media_engine.hpp"
#include "calls/media_tasks.hpp"
#include "calls/voice_call.hpp"
#include "media_fakes.hpp"
#include "platform/rtc/description.hpp"
#include "server/signal_stun.hpp"

namespace {

using namespace media_test;
namespace fs = std::filesystem;

constexpr int kFrames = 60;
constexpr std::uint16_t kDroppedFrom = 20, kDroppedTo = 22;  // lost on the way from A to B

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

// The complete local description as the server would carry it: JSON text.
hl::rt::Task<hl::Result<std::string>> complete_description(Side& side) {
  auto got = co_await hl::rt::timeout(std::chrono::seconds(15), side.signals.gathered.receive());
  if (!got || !*got) co_return hl::Error::other("Network candidate gathering timed out");
  auto d = side.pc->local_description();
  if (!d) co_return hl::Error::other("Local description missing");
  co_return hl::json::compact(hl::rtc::to_json(*d));
}

hl::rt::Task<hl::Status> negotiate(Side& a, Side& b) {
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
  // The session reads the shared state every 10 ms.
  const auto limit = hl::rt::Clock::now() + std::chrono::seconds(10);
  using State = hl::rtc::PeerConnectionState;
  while (voice_call::read_state(*a.signals.state) != State::Connected ||
         voice_call::read_state(*b.signals.state) != State::Connected) {
    if (hl::rt::Clock::now() > limit) co_return hl::Error::other("not connected");
    co_await hl::rt::sleep(10ms);
  }
  co_return hl::Status{};
}

// Stands in for the audio engine: one tone frame every 10 ms into the capture queue
// (faster than real time, well within the 100 ms limit), then the queue closes.
hl::rt::Task<void> feed(live_audio::CaptureSender frames, call_privacy::SharedControl control,
                        double hz) {
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    live_audio::LiveFrame f;
    f.samples = tone(hz, live_audio::kFrameSamples, i * live_audio::kFrameSamples);
    f.snapshot = control->snapshot();
    f.captured_at = live_audio::Clock::now();
    f.rtp_timestamp = i * 960;
    while (frames.offer(f) == live_audio::Offer::Full) co_await hl::rt::sleep(2ms);
    co_await hl::rt::sleep(10ms);
  }
}

// Stands in for the engine's playback side: takes every chunk until told to stop.
hl::rt::Task<void> drain(live_audio::PlaybackReceiver& chunks, std::vector<float>& heard,
                         std::shared_ptr<std::atomic<bool>> done) {
  std::vector<float> chunk;
  while (!done->load()) {
    while (chunks.take(chunk) == live_audio::Take::Item)
      heard.insert(heard.end(), chunk.begin(), chunk.end());
    co_await hl::rt::sleep(2ms);
  }
}

// A path that loses a few packets: the write reports success, so the sender's sequence
// number advances and the far end sees a gap.
live_audio::RtpWrite lossy(live_audio::RtpWrite inner) {
  return [inner](std::vector<std::uint8_t> packet) -> hl::rt::Task<hl::Status> {
    auto rtp = hl::rtc::rtp::parse_rtp(packet);
    if (rtp && rtp->sequence >= kDroppedFrom && rtp->sequence <= kDroppedTo) co_return hl::Status{};
    co_return co_await inner(std::move(packet));
  };
}

hl::rt::Task<hl::Status> start_receiver(Side& side) {
  auto remote = co_await hl::rt::timeout(std::chrono::seconds(5), side.signals.tracks.receive());
  if (!remote || !*remote) co_return hl::Error::other("no remote track");
  side.tasks.push(hl::rt::spawn(live_audio::receiver_task(
      {live_audio::track_reader(std::move(**remote)), side.playback.first, side.errors.first,
       side.counts})));
  co_return hl::Status{};
}

hl::rt::Task<hl::Status> call(Side& a, Side& b) {
  HL_CO_TRY(co_await negotiate(a, b));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto drain_a = hl::rt::spawn(drain(a.playback.second, a.heard, done));
  auto drain_b = hl::rt::spawn(drain(b.playback.second, b.heard, done));
  a.tasks.push(hl::rt::spawn(live_audio::sender_task(
      {std::move(a.capture.second), lossy(live_audio::track_writer(a.track)), a.counts,
       a.errors.first, a.control})));
  b.tasks.push(hl::rt::spawn(live_audio::sender_task(
      {std::move(b.capture.second), live_audio::track_writer(b.track), b.counts, b.errors.first,
       b.control})));
  auto feed_a = hl::rt::spawn(feed(std::move(a.capture.first), a.control, 440));
  auto feed_b = hl::rt::spawn(feed(std::move(b.capture.first), b.control, 660));
  HL_CO_TRY(co_await start_receiver(a));
  HL_CO_TRY(co_await start_receiver(b));
  (void)co_await feed_a.join();
  (void)co_await feed_b.join();
  co_await hl::rt::sleep(300ms);  // the last packets cross loopback
  done->store(true);
  (void)co_await drain_a.join();
  (void)co_await drain_b.join();
  co_return hl::Status{};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoopbackCall, ToneAudioFlowsBothWaysThroughTheMediaTasks) {
  const fs::path data = fs::temp_directory_path() / ("hl-loopback-" + std::to_string(::getpid()));
  fs::remove_all(data);
  setenv("LOCALAPPDATA", data.c_str(), 1);

  // The call's STUN server, on loopback; when the port is taken (another test holds it)
  // gathering only takes longer.
  setenv("HEARTHLINE_STUN_HOST", "127.0.0.1", 1);
  auto stun = signal_stun::Responder::start("127.0.0.1", 19302);

  auto runtime = new_runtime(4);
  Side a, b;
  ASSERT_TRUE(a.build());
  ASSERT_TRUE(b.build());
  auto status = runtime->block_on(call(a, b));
  ASSERT_TRUE(status) << status.error().display();
  for (auto* side : {&a, &b}) {
    auto e = side->errors.second.try_receive();
    EXPECT_FALSE(e.has_value()) << e.value();
  }

  // Stop as the session does: the stopped bit, then the tasks, then the records.
  a.control->stop();
  b.control->stop();
  { auto released = std::move(a.tasks); }
  { auto released = std::move(b.tasks); }
  runtime->block_on(a.pc->close());
  runtime->block_on(b.pc->close());
  { voice_call::Diagnostic record("loop-a", a.counts); }
  { voice_call::Diagnostic record("loop-b", b.counts); }
  voice_call::write_call_exit("loop-a", voice_call::kExitHangup, std::nullopt,
                              hl::rtc::state_name(voice_call::read_state(*a.signals.state)));

  const auto ca = a.counts->counts, cb = b.counts->counts;
  EXPECT_EQ(ca.sent, unsigned(kFrames));
  EXPECT_EQ(cb.sent, unsigned(kFrames));
  EXPECT_EQ(ca.capture_expired + ca.send_expired + ca.send_cancelled, 0u);
  // A's three lost packets are concealed at B; nothing is lost from B to A.
  const unsigned lost = kDroppedTo - kDroppedFrom + 1;
  EXPECT_EQ(cb.received, kFrames - lost);
  EXPECT_EQ(cb.concealed, lost);
  EXPECT_EQ(ca.received, unsigned(kFrames));
  EXPECT_EQ(ca.concealed, 0u);
  EXPECT_EQ(ca.duplicates_or_late + cb.duplicates_or_late, 0u);
  EXPECT_EQ(cb.decoded_samples, (kFrames - lost) * 960u);
  EXPECT_GT(cb.nonzero_samples, cb.decoded_samples / 2);

  // What each side heard is the other side's tone.
  ASSERT_GE(b.heard.size(), 40 * 960u);
  ASSERT_GE(a.heard.size(), 40 * 960u);
  std::vector<float> at_b(b.heard.begin() + 2 * 960, b.heard.begin() + 18 * 960);
  std::vector<float> at_a(a.heard.begin() + 2 * 960, a.heard.end());
  EXPECT_GT(tone_share(at_b, 440), 0.8);
  EXPECT_LT(tone_share(at_b, 660), 0.05);
  EXPECT_GT(tone_share(at_a, 660), 0.8);
  EXPECT_LT(tone_share(at_a, 440), 0.05);

  const fs::path folder = data / "Hearthline" / "Voice" / "Diagnostics";
  const auto record_b = read_file(folder / "loop-b.json");
  EXPECT_NE(record_b.find("\"concealed\": " + std::to_string(lost) + ",\n"), std::string::npos)
      << record_b;
  EXPECT_NE(record_b.find("\"received\": " + std::to_string(kFrames - lost) + ",\n"),
            std::string::npos);
  EXPECT_NE(read_file(folder / "loop-a.json").find("\"sent\": " + std::to_string(kFrames) + "\n"),
            std::string::npos);
  const auto exit_a = read_file(folder / "loop-a-exit.json");
  EXPECT_NE(exit_a.find("\"connection_state\": \"Closed\""), std::string::npos) << exit_a;
  fs::remove_all(data);
  unsetenv("LOCALAPPDATA");
  unsetenv("HEARTHLINE_STUN_HOST");
}

}  // namespace
