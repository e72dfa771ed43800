// Endpoints and the call audio engine against the private sound server.
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "audio/voice_audio.hpp"
#include "tests/audio/pulse_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using voice_audio::Audio;
using voice_audio::Endpoint;
using voice_audio::FormatInfo;
using voice_audio::SampleKind;
using voice_audio::Selection;
using Clock = std::chrono::steady_clock;

const Endpoint kMicrophone{"microphone", "Microphone"};
const Endpoint kHeadphones{"headphones", "Headphones"};

call_privacy::SharedControl fresh() { return std::make_shared<call_privacy::Control>(); }

struct SidetoneLevel {
  explicit SidetoneLevel(std::uint8_t level) { voice_audio::SIDETONE.store(level); }
  ~SidetoneLevel() { voice_audio::SIDETONE.store(0); }
};

// Takes every waiting frame.
std::vector<live_audio::LiveFrame> drain(live_audio::CaptureReceiver& rx) {
  std::vector<live_audio::LiveFrame> out;
  live_audio::LiveFrame f;
  while (rx.take(f) == live_audio::Take::Item) out.push_back(std::move(f));
  return out;
}

// Frames collected for `length` of wall time.
std::vector<live_audio::LiveFrame> collect(live_audio::CaptureReceiver& rx,
                                           std::chrono::milliseconds length) {
  std::vector<live_audio::LiveFrame> out;
  auto until = Clock::now() + length;
  while (Clock::now() < until) {
    for (auto& f : drain(rx)) out.push_back(std::move(f));
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

TEST(Devices, ListsActiveEndpointsWithoutMonitors) {
  auto d = voice_audio::devices();
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto at = [](const std::vector<Endpoint>& list, const std::string& id) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == id) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(at(d->outputs, "headphones"), 0);
  EXPECT_GT(at(d->outputs, "speakers"), at(d->outputs, "headphones"));
  ASSERT_GE(at(d->inputs, "microphone"), 0);
  EXPECT_FALSE(d->inputs[at(d->inputs, "microphone")].name.empty());
  for (const auto& e : d->inputs) EXPECT_EQ(e.id.find(".monitor"), std::string::npos) << e.id;
  EXPECT_EQ(d->outputs[at(d->outputs, "headphones")].name, "Headphones");
}

TEST(OpenEndpoint, OpensAtTheCallRateOrThroughConversion) {
  audio_test::NullSink cd("cd", "rate=44100 channels=2 format=s16le");
  audio_test::NullSink studio("studio", "rate=48000 channels=2 format=float32le");
  ASSERT_TRUE(cd.module.loaded() && studio.module.loaded());
  auto session = voice_audio::enumerator();
  ASSERT_TRUE(session.ok());
  struct Case {
    std::string id;
    FormatInfo expected;
  };
  const Case outputs[] = {
      {cd.name, {1, 4, 4, 48000, 3, 32, SampleKind::F32}},
      {studio.name, {2, 8, 4, 48000, 3, 32, SampleKind::F32}},
      {"headphones", {2, 4, 2, 48000, 1, 16, SampleKind::I16}},
  };
  for (const auto& c : outputs) {
    auto o = voice_audio::open_output(*session, Endpoint{c.id, "Out"});
    ASSERT_TRUE(o.ok()) << c.id << ": " << o.error().text();
    EXPECT_EQ(o->format, c.expected) << c.id;
  }
  auto mic = voice_audio::open_input(*session, kMicrophone);
  ASSERT_TRUE(mic.ok()) << mic.error().text();
  EXPECT_EQ(mic->format, (FormatInfo{1, 4, 4, 48000, 3, 32, SampleKind::F32}));
}

TEST(OpenEndpoint, RefusesDevicesThatAreGoneOrNotTheOneAskedFor) {
  auto session = voice_audio::enumerator();
  ASSERT_TRUE(session.ok());
  struct Case {
    bool input;
    Endpoint endpoint;
    std::string error;
  };
  const Case cases[] = {
      {true, {"no-such-microphone", "Desk Mic"},
       "Selected device unavailable: Desk Mic. Choose it again in Audio settings."},
      {false, {"no-such-output", "Old Headset"},
       "Selected device unavailable: Old Headset. Choose it again in Audio settings."},
      {false, {"@DEFAULT_SINK@", "Default"}, "Selected device unavailable: Default"},
      {false, {"0", "By Index"}, "Selected device unavailable: By Index"},
      {true, {"headphones.monitor", "Monitor"}, "Selected device unavailable: Monitor"},
  };
  for (const auto& c : cases) {
    std::string got = c.input ? voice_audio::open_input(*session, c.endpoint).error().text()
                              : voice_audio::open_output(*session, c.endpoint).error().text();
    EXPECT_EQ(got, c.error) << c.endpoint.id;
  }
}

TEST(Engine, RefusesAStoppedControlAtOnce) {
  auto control = fresh();
  control->stop();
  auto start = Clock::now();
  auto audio = Audio::start_controlled({kMicrophone, kHeadphones}, control);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text(), "Audio start cancelled");
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(Engine, ReportsTheMicrophoneFirstWhenBothFail) {
  auto control = fresh();
  auto audio = Audio::start_controlled(
      {{"gone-mic", "Gone Mic"}, {"gone-headset", "Gone Headset"}}, control);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text(),
            "Selected device unavailable: Gone Mic. Choose it again in Audio settings.");
  EXPECT_TRUE(control->stopped());
  auto only_output = Audio::start_controlled({kMicrophone, {"gone-headset", "Gone Headset"}}, fresh());
  ASSERT_FALSE(only_output.ok());
  EXPECT_EQ(only_output.error().text(),
            "Selected device unavailable: Gone Headset. Choose it again in Audio settings.");
}

TEST(Engine, CapturesTwentyMillisecondFramesOfTheTone) {
  audio_test::NullSink out("eng_out");
  auto control = fresh();
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, control);
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  ASSERT_TRUE(audio->frames.has_value());
  // The session's sine source delivers blocks of two seconds; the queue keeps the first 8
  // frames of a block and the rest are dropped.
  std::vector<live_audio::LiveFrame> frames;
  auto until = Clock::now() + 4500ms;
  while (frames.size() < 8 && Clock::now() < until)
    for (auto& f : collect(*audio->frames, 20ms)) frames.push_back(std::move(f));
  ASSERT_GE(frames.size(), 8u);
  std::vector<float> joined;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].samples.size(), 960u);
    EXPECT_EQ(frames[i].snapshot, 0u);
    if (i > 0) {
      // Frames refused by a full queue still advance the timestamp.
      EXPECT_EQ((frames[i].rtp_timestamp - frames[i - 1].rtp_timestamp) % 960, 0u);
      EXPECT_GT(frames[i].rtp_timestamp, frames[i - 1].rtp_timestamp);
      EXPECT_GE(frames[i].captured_at, frames[i - 1].captured_at);
    }
    if (i < 4) joined.insert(joined.end(), frames[i].samples.begin(), frames[i].samples.end());
  }
  ASSERT_EQ(frames[3].rtp_timestamp - frames[0].rtp_timestamp, 3u * 960);
  EXPECT_NEAR(audio_test::frequency(joined, 48000), 440.0, 5.0);
  EXPECT_GT(audio_test::peak(joined), 0.05f);
  EXPECT_FALSE(audio->error->read().has_value());
}

// A packet of many frames (the sine source's blocks of two seconds come in packets of
// about 325 ms) stamps only the frame holding samples of an earlier packet with that
// packet's instant; the frames after it carry their own packet's, and stay fresh.
TEST(Engine, FramesCutFromALongPacketCarryThatPacketsInstant) {
  audio_test::NullSink out("eng_burst");
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, fresh());
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  struct Seen {
    Clock::time_point taken;
    Clock::duration age;
  };
  std::vector<Seen> seen;
  for (auto until = Clock::now() + 4500ms; Clock::now() < until;) {
    live_audio::LiveFrame f;
    while (audio->frames->take(f) == live_audio::Take::Item)
      seen.push_back({Clock::now(), Clock::now() - f.captured_at});
    std::this_thread::sleep_for(2ms);
  }
  // Frames taken together belong to one block.
  std::size_t blocks = 0, stale_in_block = 0, later_fresh = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i == 0 || seen[i].taken - seen[i - 1].taken > 500ms) {
      ++blocks;
      stale_in_block = 0;
    }
    if (seen[i].age >= 100ms) ++stale_in_block;
    else if (blocks > 1) ++later_fresh;
    EXPECT_LE(stale_in_block, 1u) << "block " << blocks << ": frames of a fresh packet carried an old instant";
  }
  ASSERT_GE(blocks, 2u) << "the source's second block never came";
  EXPECT_GE(later_fresh, 6u);
}

TEST(Engine, PlaysTheQueuedChunksToTheHeadphones) {
  audio_test::NullSink out("eng_play");
  ASSERT_TRUE(out.module.loaded());
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, fresh());
  ASSERT_TRUE(audio.ok()) << audio.error().text();

  std::vector<float> heard;
  std::thread recorder([&] {
    auto s = hl::audio::Session::connect();
    if (s) heard = audio_test::record(*s, out.name + ".monitor", 3800ms);
  });
  // 20 ms chunks of a 1 kHz tone, paced like a receiver task.
  std::uint64_t n = 0;
  auto next = Clock::now();
  auto until = next + 4s;
  while (Clock::now() < until) {
    live_audio::PlaybackChunk chunk(960);
    for (auto& s : chunk) s = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * n++ / 48000.0));
    (void)audio->speaker.offer(std::move(chunk));
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  recorder.join();
  ASSERT_GT(heard.size(), 24000u);
  std::vector<float> tail(heard.end() - 24000, heard.end());
  EXPECT_TRUE(audio_test::dominant(tail, 1000.0));
  EXPECT_NEAR(audio_test::peak(tail), 0.5f, 0.05f);
  EXPECT_FALSE(audio->error->read().has_value());
}

TEST(Engine, MixesSidetoneAtTheLevelUntilMuted) {
  audio_test::ToneMic mic(440.0, 0.5f);
  audio_test::NullSink out("eng_side");
  ASSERT_TRUE(mic.ready() && out.module.loaded());
  ASSERT_TRUE(mic.live());

  SidetoneLevel level(20);
  auto control = fresh();
  auto audio = Audio::start_controlled({{mic.source, "Mic"}, {out.name, "Out"}}, control);
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  std::vector<float> heard, after;
  {
    auto s = hl::audio::Session::connect();
    ASSERT_TRUE(s.ok());
    heard = audio_test::record(*s, out.name + ".monitor", 3500ms);
    control->set_muted(true);
    std::this_thread::sleep_for(200ms);
    after = audio_test::record(*s, out.name + ".monitor", 500ms);
  }
  ASSERT_GT(heard.size(), 9600u);
  std::vector<float> tail(heard.end() - 9600, heard.end());
  EXPECT_TRUE(audio_test::dominant(tail, 440.0));
  EXPECT_NEAR(audio_test::peak(tail), 0.1f, 0.01f);
  ASSERT_GT(after.size(), 4800u);
  EXPECT_LT(audio_test::peak(after), 0.002f);
}

TEST(Engine, MutingDiscardsCapturedAudioAndMarksLaterFrames) {
  audio_test::ToneMic mic;
  audio_test::NullSink out("eng_mute");
  ASSERT_TRUE(mic.ready() && mic.live());
  auto control = fresh();
  auto audio = Audio::start_controlled({{mic.source, "Mic"}, {out.name, "Out"}}, control);
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  auto& rx = *audio->frames;
  auto before = collect(rx, 300ms);
  ASSERT_FALSE(before.empty());

  auto muted_at = Clock::now();
  const std::uint64_t old_word = control->set_muted(true);
  const std::uint64_t word = control->snapshot();
  EXPECT_EQ(word, old_word + 5);

  std::vector<live_audio::LiveFrame> frames;
  std::optional<Clock::time_point> first_new;
  auto until = Clock::now() + 700ms;
  while (Clock::now() < until) {
    for (auto& f : drain(rx)) {
      if (f.snapshot == word && !first_new) first_new = Clock::now();
      frames.push_back(std::move(f));
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(first_new.has_value());
  EXPECT_LT(*first_new - muted_at, 150ms);
  bool seen_new = false;
  for (const auto& f : frames) {
    if (f.snapshot == word) {
      seen_new = true;
      for (float s : f.samples) ASSERT_EQ(s, 0.0f);
    } else {
      EXPECT_FALSE(seen_new) << "a frame from before the mute came after one from after it";
    }
  }
}

TEST(Engine, StopsWhenReleasedOrStopped) {
  audio_test::NullSink out("eng_stop");
  auto control = fresh();
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, control);
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  auto rx = std::move(*audio->frames);
  audio->frames.reset();
  collect(rx, 100ms);

  // The stopped bit ends capture from the engine's side.
  control->stop();
  live_audio::LiveFrame f;
  auto until = Clock::now() + 500ms;
  live_audio::Take last = live_audio::Take::Empty;
  while (Clock::now() < until && (last = rx.take(f)) != live_audio::Take::Gone)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(last, live_audio::Take::Gone);

  auto second_control = fresh();
  auto second = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, second_control);
  ASSERT_TRUE(second.ok());
  auto start = Clock::now();
  { auto gone = std::move(*second); }
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(second_control->stopped());
}

// On devices that are suspended, and so never stir the engine, a stop still ends it at
// once rather than at the end of its sleep.
TEST(Engine, AStopEndsItsSleepBetweenPasses) {
  std::string source = audio_test::unique("quiet_mic");
  audio_test::Module mic("module-null-source source_name=" + source + " rate=48000");
  audio_test::NullSink out("quiet_out");
  ASSERT_TRUE(mic.loaded() && out.module.loaded());
  std::vector<double> took;
  for (int round = 0; round < 9; ++round) {
    auto control = fresh();
    auto audio = Audio::start_controlled({{source, "Quiet"}, {out.name, "Out"}}, control);
    ASSERT_TRUE(audio.ok()) << audio.error().text();
    auto rx = std::move(*audio->frames);
    // A frame comes out of a pass: stopping just after one leaves nearly a whole pass
    // of sleep for the stop to cut short.
    std::this_thread::sleep_for(100ms);
    drain(rx);
    live_audio::LiveFrame f;
    const auto waiting_since = Clock::now();
    while (rx.take(f) != live_audio::Take::Item && Clock::now() - waiting_since < 1s)
      std::this_thread::sleep_for(100us);
    const auto stopped_at = Clock::now();
    control->stop();
    while (rx.take(f) != live_audio::Take::Gone && Clock::now() - stopped_at < 1s)
      std::this_thread::sleep_for(200us);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count());
  }
  // Left to its next pass, each stop would take about 20 ms more than the 2 to 4 ms that
  // ending takes; nine rounds and some room keep a loaded machine from deciding it.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[4], 12.0) << "stops took " << took[0] << " to " << took[8] << " ms";
}

int outputs_on_source(const std::string& source) {
  std::string index =
      audio_test::shell("pactl list short sources | awk '$2==\"" + source + "\"{print $1}'");
  if (index.empty()) return -1;
  return std::stoi(audio_test::shell("pactl list short source-outputs | awk '$2==" + index +
                                     "' | wc -l"));
}

// The caller gave up before the engine came up: the engine releases the devices at once.
TEST(Engine, ReleasesAnEngineThatComesUpAfterItsCallerGaveUp) {
  std::string source = audio_test::unique("late_mic");
  audio_test::Module mic("module-null-source source_name=" + source + " rate=48000");
  audio_test::NullSink out("late_out");
  ASSERT_TRUE(mic.loaded() && out.module.loaded());
  auto control = fresh();
  auto audio = Audio::start_controlled({{source, "Late"}, {out.name, "Out"}}, control, 1ms);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text(), "Audio initialization failed");
  EXPECT_TRUE(control->stopped());
  EXPECT_EQ(outputs_on_source(source), 0);
}

TEST(Engine, GivesUpWithinItsLimitWhenTheServerNeverAnswers) {
  // A socket that accepts and never speaks.
  auto dir = std::filesystem::temp_directory_path() / audio_test::unique("mute_server");
  std::filesystem::create_directories(dir);
  std::string path = (dir / "native").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  auto control = fresh();
  auto start = Clock::now();
  auto audio = Audio::start_controlled({kMicrophone, kHeadphones}, control);
  auto took = Clock::now() - start;
  setenv("PULSE_SERVER", saved.c_str(), 1);
  close(fd);
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().text(), "Audio initialization failed");
  EXPECT_LT(took, Audio::kStartLimit + 1s);
  EXPECT_TRUE(control->stopped());
}

TEST(Engine, EndsWithAnErrorWhenTheHeadphonesAreRemoved) {
  audio_test::NullSink out("eng_lost");
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, fresh());
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  collect(*audio->frames, 100ms);
  out.module.unload();
  std::optional<std::string> error;
  auto until = Clock::now() + 3s;
  while (!(error = audio->error->read()) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(" (0x"), std::string::npos) << *error;
}

}  // namespace

namespace {

std::size_t count_level(const std::vector<float>& s, float level) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [&](float x) { return std::fabs(x - level) < 0.01f; }));
}

// Records a monitor while `act` runs.
std::vector<float> around(const std::string& monitor, std::chrono::milliseconds length,
                          const std::function<void()>& act) {
  std::vector<float> heard;
  std::thread recorder([&] {
    auto s = hl::audio::Session::connect();
    if (s) heard = audio_test::record(*s, monitor, length);
  });
  std::this_thread::sleep_for(150ms);
  act();
  recorder.join();
  return heard;
}

// Times the engine thread went to sleep so far.
std::uint64_t engine_sleeps() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "hl-call-audio") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
  }
  return 0;
}

// The short passes that keep little silence queued while the start backlog gathers end
// when the far end stops sending before the backlog is complete.
TEST(Engine, AStalledStartBacklogFallsBackToTheUsualPasses) {
  audio_test::NullSink out("eng_stall");
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, fresh());
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  ASSERT_EQ(audio->speaker.offer(live_audio::PlaybackChunk(960, 0.5f)), live_audio::Offer::Sent);
  std::this_thread::sleep_for(150ms);
  const std::uint64_t before = engine_sleeps();
  ASSERT_GT(before, 0u) << "no engine thread found";
  std::this_thread::sleep_for(1s);
  // About 50 passes a second; short passes would be some 330.
  EXPECT_LT(engine_sleeps() - before, 120u);
  EXPECT_FALSE(audio->error->read().has_value());
}

TEST(Engine, StartsPlaybackAt2880SamplesAndCutsABacklogToTheNewest4800) {
  audio_test::NullSink out("eng_backlog");
  auto audio = Audio::start_controlled({kMicrophone, {out.name, "Out"}}, fresh());
  ASSERT_TRUE(audio.ok()) << audio.error().text();
  const std::string monitor = out.name + ".monitor";
  // Past the idle sink's rendered-ahead block.
  around(monitor, 2500ms, [] {});

  auto offer = [&](std::size_t n, float level) {
    ASSERT_EQ(audio->speaker.offer(live_audio::PlaybackChunk(n, level)), live_audio::Offer::Sent);
  };
  auto waiting = around(monitor, 500ms, [&] { offer(2879, 0.5f); });
  EXPECT_EQ(count_level(waiting, 0.5f), 0u) << "played before 2880 samples were queued";
  auto played = around(monitor, 500ms, [&] { offer(1, 0.5f); });
  // A loaded machine may lose a little to an underrun, never play more.
  EXPECT_LE(count_level(played, 0.5f), 2880u + 20);
  EXPECT_GE(count_level(played, 0.5f), 2000u);

  auto cut = around(monitor, 600ms, [&] {
    live_audio::PlaybackChunk chunk(12000, 0.25f);
    std::fill(chunk.end() - 4800, chunk.end(), 0.75f);
    ASSERT_EQ(audio->speaker.offer(std::move(chunk)), live_audio::Offer::Sent);
  });
  EXPECT_EQ(count_level(cut, 0.25f), 0u);
  EXPECT_LE(count_level(cut, 0.75f), 4800u + 20);
  EXPECT_GE(count_level(cut, 0.75f), 3500u);
}

}  // namespace
