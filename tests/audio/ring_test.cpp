// The tone output and the ringer against the private sound server.
#include <gtest/gtest.h>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"
#include "tests/audio/pulse_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using voice_audio::Endpoint;
using voice_audio::RingOutput;

// Streams playing on a sink.
int streams_on(const std::string& sink) {
  std::string counted = audio_test::shell(
      "pactl list short sinks | awk '$2==\"" + sink +
      "\"{print $1}' | { read i && pactl list short sink-inputs | awk -v i=\"$i\" '$2==i' | "
      "wc -l; }");
  if (counted.empty()) return -1;
  return std::stoi(counted);
}

// Waits until the sink has `count` streams.
bool streams_become(const std::string& sink, int count, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (streams_on(sink) == count) return true;
    std::this_thread::sleep_for(40ms);
  }
  return streams_on(sink) == count;
}

TEST(RingOutput, PlaysTheToneAtTheDevicesOwnFormat) {
  audio_test::NullSink sink("tone", "rate=44100 channels=2 format=s16le");
  ASSERT_TRUE(sink.module.loaded());
  auto session = hl::audio::Session::connect();
  ASSERT_TRUE(session.ok());
  // Volume 250 plays as 100: peaks of 0.32.
  auto tone = RingOutput::start(Endpoint{sink.name, "Tone"}, 250);
  auto heard = audio_test::record(*session, sink.name + ".monitor", 6000ms, 2);
  auto error = tone.finish();
  EXPECT_FALSE(error.has_value()) << *error;
  ASSERT_GT(heard.size(), 2u * 48000u * 3);
  // The last three seconds hold a whole cadence, the same on both channels.
  std::vector<float> left, right;
  for (std::size_t i = heard.size() - 2 * 144000; i + 1 < heard.size(); i += 2) {
    left.push_back(heard[i]);
    right.push_back(heard[i + 1]);
  }
  float apart = 0.0f;
  for (std::size_t i = 0; i < left.size(); ++i) apart = std::max(apart, std::fabs(left[i] - right[i]));
  EXPECT_LT(apart, 0.001f);
  for (const auto* channel : {&left, &right}) {
    const auto& tail = *channel;
    const char* which = channel == &left ? "left" : "right";
    EXPECT_NEAR(audio_test::peak(tail), 0.32f, 0.02f) << which;
    // 440 Hz and 480 Hz stand out; nothing between or around them.
    auto m = [&](double hz) { return audio_test::magnitude(tail, hz, 48000); };
    EXPECT_GT(m(440), 3 * m(460)) << which;
    EXPECT_GT(m(480), 3 * m(460)) << which;
    EXPECT_GT(m(440), 3 * m(400)) << which;
    EXPECT_GT(m(480), 3 * m(520)) << which;
    EXPECT_GT(m(440), 3 * m(880)) << which;
  }
}

TEST(RingOutput, VolumeZeroRunsASilentStream) {
  audio_test::NullSink sink("tone0");
  auto tone = RingOutput::start(Endpoint{sink.name, "Tone"}, 0);
  ASSERT_TRUE(streams_become(sink.name, 1, 2s));
  auto session = hl::audio::Session::connect();
  auto heard = audio_test::record(*session, sink.name + ".monitor", 3000ms);
  EXPECT_EQ(audio_test::peak(heard), 0.0f);
  EXPECT_FALSE(tone.finish().has_value());
}

// The failure is read after the tone thread was joined, so a failing open is never missed.
TEST(RingOutput, ReportsAMissingOutputEvenWhenStoppedAtOnce) {
  auto tone = RingOutput::start(Endpoint{"no-such-ringer", "Old Speakers"}, 50);
  EXPECT_EQ(tone.finish(), "Ringing output unavailable: Old Speakers. Choose another ringing output.");
}

TEST(RingOutput, StopsWhenDropped) {
  audio_test::NullSink sink("tonedrop");
  std::optional<RingOutput> tone = RingOutput::start(Endpoint{sink.name, "Tone"}, 50);
  ASSERT_TRUE(streams_become(sink.name, 1, 2s));
  auto start = Clock::now();
  tone.reset();
  EXPECT_LT(Clock::now() - start, 300ms);
  EXPECT_EQ(streams_on(sink.name), 0);
}

TEST(RingOutput, PlaysOnTheDefaultOutputWithoutAnEndpoint) {
  auto before = streams_on("headphones");
  auto tone = RingOutput::start(std::nullopt, 10);
  EXPECT_TRUE(streams_become("headphones", before + 1, 2s));
  EXPECT_FALSE(tone.finish().has_value());
}

struct RingerFixture : ::testing::Test {
  audio_test::NullSink sink{"ringer"};
  voice_call::ViewHandle view = voice_call::make_view("Ready");

  ringtone::Settings settings(std::uint8_t volume = 50) {
    return {Endpoint{sink.name, "Ringer"}, volume};
  }
  void incoming(const std::string& call_id, bool on = true) {
    std::lock_guard lock(view->mutex);
    view->view.incoming = on;
    view->view.call_id = call_id;
  }
  void busy(bool on) {
    std::lock_guard lock(view->mutex);
    view->view.busy = on;
  }
  std::string detail() { return voice_call::copy(*view).detail; }
  bool stays(int count, std::chrono::milliseconds length) {
    auto until = Clock::now() + length;
    while (Clock::now() < until) {
      if (streams_on(sink.name) != count) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

TEST_F(RingerFixture, RingsAndSilencesWithTheView) {
  auto ringer = ringtone::Ringer::start(view, settings());
  EXPECT_TRUE(stays(0, 200ms));
  incoming("");  // no call id: no ring
  EXPECT_TRUE(stays(0, 200ms));

  incoming("A");
  ASSERT_TRUE(streams_become(sink.name, 1, 1s));
  ringer.silence("A");
  EXPECT_TRUE(streams_become(sink.name, 0, 300ms));
  EXPECT_TRUE(stays(0, 300ms)) << "a silenced call rang again while still shown incoming";

  incoming("B");
  EXPECT_TRUE(streams_become(sink.name, 1, 1s));
  incoming("", false);
  EXPECT_TRUE(streams_become(sink.name, 0, 300ms));
}

TEST_F(RingerFixture, ShowsAnOutputThatCannotBeOpenedInTheDetail) {
  auto ringer = ringtone::Ringer::start(view, {Endpoint{"no-such-ringer", "Old Speakers"}, 50});
  incoming("A");
  auto until = Clock::now() + 2s;
  while (detail().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail(), "Ringing output unavailable: Old Speakers. Choose another ringing output.");
  EXPECT_TRUE(voice_call::copy(*view).incoming);
}

TEST_F(RingerFixture, VolumeZeroPlaysNothingButClearsTheDetail) {
  {
    std::lock_guard lock(view->mutex);
    view->view.detail = "old failure";
  }
  auto ringer = ringtone::Ringer::start(view, settings(0));
  incoming("A");
  auto until = Clock::now() + 1s;
  while (!detail().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail(), "");
  EXPECT_TRUE(stays(0, 300ms));
}

TEST_F(RingerFixture, PlaysATestForFiveSecondsUnlessBusy) {
  auto ringer = ringtone::Ringer::start(view, settings());
  busy(true);
  ringer.test();
  EXPECT_TRUE(stays(0, 300ms)) << "a test ran while busy";
  busy(false);
  EXPECT_TRUE(stays(0, 200ms)) << "a dropped request came back";

  auto asked = Clock::now();
  ringer.test();
  ASSERT_TRUE(streams_become(sink.name, 1, 1s));
  std::this_thread::sleep_until(asked + 4500ms);
  EXPECT_EQ(streams_on(sink.name), 1);
  EXPECT_TRUE(streams_become(sink.name, 0, 1500ms));
  EXPECT_GE(Clock::now() - asked, 5s);
}

// The sound server's number of the one stream on the sink; empty when there is none or
// more than one. A restarted tone is a new stream with a new number.
std::string stream_id(const std::string& sink) {
  return audio_test::shell("pactl list short sinks | awk '$2==\"" + sink +
                           "\"{print $1}' | { read i && pactl list short sink-inputs | awk -v i=\"$i\" "
                           "'$2==i{print $1}'; } | awk 'END{if (NR==1) print $1}'");
}

// A new stream on the sink within `limit`, other than `old`.
std::string new_stream(const std::string& sink, const std::string& old, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    std::string id = stream_id(sink);
    if (!id.empty() && id != old) return id;
    if (Clock::now() >= until) return "";
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(RingerFixture, ASecondRequestRestartsTheTestAndItsFiveSeconds) {
  auto ringer = ringtone::Ringer::start(view, settings());
  ringer.test();
  const std::string first = new_stream(sink.name, "", 1s);
  ASSERT_FALSE(first.empty());
  std::this_thread::sleep_for(3s);
  const auto again = Clock::now();
  ringer.test();
  const std::string second = new_stream(sink.name, first, 1s);
  EXPECT_FALSE(second.empty()) << "the tone did not start again at the second request";
  std::this_thread::sleep_until(again + 4500ms);
  EXPECT_EQ(streams_on(sink.name), 1) << "the test ended 5 s after the first request, not the last";
  EXPECT_TRUE(streams_become(sink.name, 0, 1500ms));
}

TEST_F(RingerFixture, ASettingsChangeRestartsATestThatSilenceThenCancels) {
  audio_test::NullSink other("ringer2");
  auto ringer = ringtone::Ringer::start(view, settings());
  ringer.test();
  ASSERT_TRUE(streams_become(sink.name, 1, 1s));
  ringer.settings({Endpoint{other.name, "Other ringer"}, 30});
  EXPECT_TRUE(streams_become(other.name, 1, 1s)) << "the test did not go on with the new output";
  EXPECT_EQ(streams_on(sink.name), 0);

  ringer.silence("call-that-never-rang");
  EXPECT_TRUE(streams_become(other.name, 0, 1s)) << "silence left the test playing";
  auto until = Clock::now() + 600ms;
  while (Clock::now() < until) {
    ASSERT_EQ(streams_on(other.name), 0) << "a cancelled test came back";
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(RingerFixture, StopsTheToneWhenDropped) {
  std::optional<ringtone::Ringer> ringer = ringtone::Ringer::start(view, settings());
  incoming("A");
  ASSERT_TRUE(streams_become(sink.name, 1, 1s));
  ringer.reset();
  EXPECT_EQ(streams_on(sink.name), 0);
}

}  // namespace
