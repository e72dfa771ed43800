#include "platform/audio/audio.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "tests/audio/pulse_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::audio::Flow;
using hl::audio::Session;

Session connect() {
  auto s = Session::connect();
  if (!s) ADD_FAILURE() << s.error().text();
  return std::move(*s);
}

std::ptrdiff_t position(const std::vector<hl::audio::Device>& list, const std::string& id) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST(PlatformText, Layout) {
  EXPECT_EQ(hl::audio::platform_text("Timeout", 20), "Timeout (0x00000014)");
  EXPECT_EQ(hl::audio::platform_text("Element not found.", 0x80070490u),
            "Element not found. (0x80070490)");
  EXPECT_EQ(hl::audio::platform_text("", 0x88890004u), "(0x88890004)");
}

TEST(Session, ListsDevicesInServerOrderWithoutMonitors) {
  Session session = connect();
  auto outputs = session.devices(Flow::Render);
  auto inputs = session.devices(Flow::Capture);
  ASSERT_TRUE(outputs.ok() && inputs.ok());

  auto headphones = position(*outputs, "headphones");
  auto speakers = position(*outputs, "speakers");
  ASSERT_GE(headphones, 0);
  ASSERT_GT(speakers, headphones);
  EXPECT_EQ((*outputs)[headphones].description, "Headphones");
  EXPECT_TRUE((*outputs)[headphones].active);

  ASSERT_GE(position(*inputs, "microphone"), 0);
  for (const auto& d : *inputs) EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
}

TEST(Session, ReportsFormatsItCanClassifyAndFloatForTheRest) {
  struct Case {
    const char* format;
    std::uint16_t tag, bits;
  };
  const Case cases[] = {
      {"u8", 1, 8},           {"s16le", 1, 16},      {"s24le", 1, 24},
      {"s32le", 1, 32},       {"float32le", 3, 32},  {"s24-32le", 3, 32},
      {"s16be", 3, 32},       {"s24be", 3, 32},      {"float32be", 3, 32},
      {"alaw", 3, 32},        {"ulaw", 3, 32},
  };
  Session session = connect();
  for (const auto& c : cases) {
    audio_test::NullSink sink("fmt", std::string("rate=44100 channels=2 format=") + c.format);
    ASSERT_TRUE(sink.module.loaded()) << c.format;
    auto d = session.device(Flow::Render, sink.name);
    ASSERT_TRUE(d.ok()) << c.format;
    EXPECT_EQ(d->format.format_tag, c.tag) << c.format;
    EXPECT_EQ(d->format.bits_per_sample, c.bits) << c.format;
    EXPECT_EQ(d->format.channels, 2) << c.format;
    EXPECT_EQ(d->format.samples_per_sec, 44100u) << c.format;
    EXPECT_EQ(d->format.block_align, c.bits / 8 * 2) << c.format;
  }
}

TEST(Session, LooksUpByIdentifierAndReportsTheIdentifierFound) {
  Session session = connect();
  auto mic = session.device(Flow::Capture, "microphone");
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(mic->id, "microphone");
  EXPECT_TRUE(mic->active);

  // Aliases resolve to another device, which the caller's identity check refuses.
  auto alias = session.device(Flow::Render, "@DEFAULT_SINK@");
  ASSERT_TRUE(alias.ok());
  EXPECT_NE(alias->id, "@DEFAULT_SINK@");

  auto monitor = session.device(Flow::Capture, "headphones.monitor");
  ASSERT_TRUE(monitor.ok());
  EXPECT_FALSE(monitor->active);

  for (const char* id : {"no-such-device", ""}) {
    auto missing = session.device(Flow::Render, id);
    ASSERT_FALSE(missing.ok()) << id;
    EXPECT_NE(missing.error().text().find(" (0x"), std::string::npos) << missing.error().text();
  }

  auto fallback = session.default_device(Flow::Render);
  ASSERT_TRUE(fallback.ok());
  EXPECT_FALSE(fallback->id.empty());
}

TEST(Session, RefusesAFormatWithoutAnExactForm) {
  Session session = connect();
  hl::audio::WaveFormat f = hl::audio::float_mono(48000);
  f.bits_per_sample = 64;
  f.block_align = 8;
  auto s = session.open_render("headphones", f, 100ms);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("(0x"), std::string::npos);
}

TEST(Session, FailsWithinItsLimitWhenNoServerAnswers) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/hearthline/native", 1);
  auto start = std::chrono::steady_clock::now();
  auto s = Session::connect();
  auto took = std::chrono::steady_clock::now() - start;
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find(" (0x"), std::string::npos) << s.error().text();
  EXPECT_LE(took, Session::kConnectLimit + 500ms);
}

TEST(RenderStream, PlaysWhatIsWrittenThroughConversion) {
  // A 44.1 kHz sink takes a 48 kHz mono float stream; its monitor hears the tone.
  audio_test::NullSink sink("conv", "rate=44100 channels=2 format=s16le");
  ASSERT_TRUE(sink.module.loaded());
  Session session = connect();
  auto out = session.open_render(sink.name, hl::audio::float_mono(48000), 100ms);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_GT(out->buffer_frames(), 0u);
  ASSERT_TRUE(out->start().ok());

  std::thread recorder;
  std::vector<float> heard;
  recorder = std::thread([&] {
    Session rec = connect();
    // An idle null sink has rendered up to 2 s ahead; a new stream is heard after that.
    heard = audio_test::record(rec, sink.name + ".monitor", 3500ms);
  });
  std::uint64_t n = 0;
  auto until = std::chrono::steady_clock::now() + 4000ms;
  while (std::chrono::steady_clock::now() < until) {
    auto queued = out->padding();
    ASSERT_TRUE(queued.ok());
    ASSERT_LE(*queued, out->buffer_frames());
    std::uint32_t k = out->buffer_frames() - *queued;
    if (k) {
      auto data = out->get_buffer(k);
      ASSERT_TRUE(data.ok());
      for (std::uint32_t i = 0; i < k; ++i, ++n) {
        float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * n / 48000.0));
        std::memcpy(*data + 4 * i, &v, 4);
      }
      ASSERT_TRUE(out->release_buffer(k, false).ok());
    }
    std::this_thread::sleep_for(3ms);
  }
  recorder.join();
  ASSERT_GT(heard.size(), 48000u);
  std::vector<float> tail(heard.end() - 24000, heard.end());
  EXPECT_TRUE(audio_test::dominant(tail, 1000.0));
  EXPECT_GT(audio_test::peak(tail), 0.3f);
  EXPECT_TRUE(out->stop().ok());
  EXPECT_TRUE(out->reset().ok());
}

TEST(CaptureStream, DeliversTheSourceInPacketsWhileStarted) {
  audio_test::ToneMic mic(440.0, 0.5f);
  ASSERT_TRUE(mic.ready() && mic.live());
  Session session = connect();
  auto in = session.open_capture(mic.source, hl::audio::float_mono(48000), 100ms);
  ASSERT_TRUE(in.ok()) << in.error().text();
  // Nothing arrives before start.
  std::this_thread::sleep_for(50ms);
  auto before = in->next_packet_frames();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, 0u);

  ASSERT_TRUE(in->start().ok());
  std::vector<float> got;
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto n = in->next_packet_frames();
    ASSERT_TRUE(n.ok());
    if (*n == 0) {
      std::this_thread::sleep_for(3ms);
      continue;
    }
    auto p = in->get_buffer();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->frames, *n);
    const float* f = reinterpret_cast<const float*>(p->data);
    for (std::uint32_t i = 0; i < p->frames; ++i) got.push_back(p->silent ? 0.0f : f[i]);
    ASSERT_TRUE(in->release_buffer(p->frames).ok());
  }
  // Half a second of the tone, in real time.
  EXPECT_GT(got.size(), 48000u * 3 / 10);
  EXPECT_LT(got.size(), 48000u * 7 / 10);
  EXPECT_TRUE(audio_test::dominant(got, 440.0));
  auto age = in->latency();
  ASSERT_TRUE(age.ok());
  EXPECT_LT(*age, 100ms);
  EXPECT_TRUE(in->stop().ok());
  EXPECT_TRUE(in->reset().ok());
  EXPECT_FALSE(in->release_buffer(0).ok());
}

// A device that goes away ends the stream with an error; it is never moved elsewhere.
TEST(Streams, EndWithAnErrorWhenTheirDeviceIsRemoved) {
  audio_test::NullSink sink("lost");
  audio_test::Module source("module-null-source source_name=" + audio_test::unique("lostsrc"));
  ASSERT_TRUE(sink.module.loaded() && source.loaded());
  Session session = connect();
  auto sources = session.devices(Flow::Capture);
  ASSERT_TRUE(sources.ok());
  std::string source_id;
  for (const auto& d : *sources)
    if (d.id.rfind("lostsrc_", 0) == 0 && d.id.find(std::to_string(getpid())) != std::string::npos)
      source_id = d.id;
  ASSERT_FALSE(source_id.empty());

  auto out = session.open_render(sink.name, hl::audio::float_mono(48000), 100ms);
  auto in = session.open_capture(source_id, hl::audio::float_mono(48000), 100ms);
  ASSERT_TRUE(out.ok() && in.ok());
  ASSERT_TRUE(out->start().ok() && in->start().ok());
  sink.module.unload();
  source.unload();

  bool out_failed = false, in_failed = false;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!(out_failed && in_failed) && std::chrono::steady_clock::now() < until) {
    if (!out_failed) {
      auto p = out->padding();
      if (!p) {
        out_failed = true;
        EXPECT_NE(p.error().text().find(" (0x"), std::string::npos) << p.error().text();
      }
    }
    if (!in_failed) {
      auto n = in->next_packet_frames();
      if (!n) in_failed = true;
      else if (*n) {
        auto pk = in->get_buffer();
        if (pk) (void)in->release_buffer(pk->frames);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(out_failed);
  EXPECT_TRUE(in_failed);
  EXPECT_FALSE(out->start().ok());
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Frames waiting on a capture stream, taken.
std::uint32_t drain(hl::audio::CaptureStream& in) {
  std::uint32_t total = 0;
  for (;;) {
    auto n = in.next_packet_frames();
    if (!n || *n == 0) return total;
    auto p = in.get_buffer();
    if (!p || !in.release_buffer(p->frames)) return total;
    total += p->frames;
  }
}

// A sleep ends at its deadline, and early for a waker used from another thread meanwhile.
void expect_deadline_and_waker(Session& session,
                               const std::function<bool(Clock::time_point)>& wait) {
  auto t = Clock::now();
  EXPECT_FALSE(wait(t + 60ms));
  EXPECT_GE(Clock::now() - t, 59ms);
  EXPECT_LT(Clock::now() - t, 1s);
  std::thread later([wake = session.waker()] {
    std::this_thread::sleep_for(50ms);
    wake();
  });
  t = Clock::now();
  EXPECT_TRUE(wait(t + 3s));
  EXPECT_LT(Clock::now() - t, 1s);
  later.join();
}

// The owner's sleep ends at its deadline, at once for a waker (also one used before the
// sleep), and for a stream only once it has what its threshold asks for.
TEST(Session, WaitActivityEndsForAWakerAStreamsThresholdOrTheDeadline) {
  Session session = connect();
  (void)session.wait_activity(Clock::now());  // what connecting stirred
  expect_deadline_and_waker(session, [&](Clock::time_point d) { return session.wait_activity(d); });
  session.waker()();
  const auto t = Clock::now();
  EXPECT_TRUE(session.wait_activity(t + 3s));
  EXPECT_LT(Clock::now() - t, 1s);

  audio_test::ToneMic mic;
  ASSERT_TRUE(mic.ready() && mic.live());
  auto in = session.open_capture(mic.source, hl::audio::float_mono(48000), 100ms);
  ASSERT_TRUE(in.ok()) << in.error().text();
  in->wake_when(2400);
  ASSERT_TRUE(in->start().ok());
  (void)session.wait_activity(Clock::now());  // what opening stirred
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(session.wait_activity(Clock::now() + 3s));
    EXPECT_GE(drain(*in), 2400u) << "woken before 50 ms of audio had come, round " << round;
  }

  audio_test::NullSink sink("wait_render");
  ASSERT_TRUE(sink.module.loaded());
  auto out = session.open_render(sink.name, hl::audio::float_mono(48000), 100ms);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(in->stop().ok() && out->start().ok());
  const std::uint32_t buffer = out->buffer_frames();
  auto queued = out->padding();
  ASSERT_TRUE(queued.ok());
  ASSERT_TRUE(out->get_buffer(buffer - *queued).ok());
  ASSERT_TRUE(out->release_buffer(buffer - *queued, true).ok());
  out->wake_when(buffer / 2);
  (void)session.wait_activity(Clock::now());
  ASSERT_TRUE(session.wait_activity(Clock::now() + 3s));
  queued = out->padding();
  ASSERT_TRUE(queued.ok());
  EXPECT_LE(*queued, buffer - buffer / 2);
}

// The owner's plain sleep ends at its deadline or for a waker, never for a stream; the
// stream calls after it see what the server did meanwhile.
TEST(Session, SleepEndsForAWakerOrTheDeadlineButNotForAStream) {
  Session session = connect();
  audio_test::NullSink sink("sleep_render");
  ASSERT_TRUE(sink.module.loaded());
  auto out = session.open_render(sink.name, hl::audio::float_mono(48000), 100ms);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(out->start().ok());
  expect_deadline_and_waker(session, [&](Clock::time_point d) { return session.sleep(d); });

  const std::uint32_t buffer = out->buffer_frames();
  auto fill = [&] {
    auto queued = out->padding();
    ASSERT_TRUE(queued.ok());
    ASSERT_TRUE(out->get_buffer(buffer - *queued).ok());
    ASSERT_TRUE(out->release_buffer(buffer - *queued, true).ok());
  };
  // A new null sink plays only once the block it rendered ahead while idle has passed.
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    fill();
    (void)session.sleep(Clock::now() + 20ms);
    auto queued = out->padding();
    ASSERT_TRUE(queued.ok());
    if (*queued < buffer) break;
  }
  for (int round = 0; round < 3; ++round) {
    fill();
    out->wake_when(1);
    const auto t = Clock::now();
    EXPECT_FALSE(session.sleep(t + 40ms)) << "a stream ended the sleep, round " << round;
    EXPECT_GE(Clock::now() - t, 39ms);
    auto queued = out->padding();
    ASSERT_TRUE(queued.ok()) << queued.error().text();
    EXPECT_LT(*queued, buffer) << "the frames played meanwhile were not seen, round " << round;
  }
}

}  // namespace
