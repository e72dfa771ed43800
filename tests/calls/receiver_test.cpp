#include <gtest/gtest.h>

#include "calls/media_tasks.hpp"
#include "platform/rtc/rtp.hpp"
#include "media_fakes.hpp"

namespace {

using namespace media_test;

std::vector<std::uint8_t> call_packet(std::uint16_t sequence, std::uint32_t timestamp,
                                      std::span<const std::uint8_t> payload) {
  return hl::rtc::rtp::build_rtp(hl::rtc::rtp::kOpusPayloadType, sequence, timestamp, hl::rtc::rtp::kCallSsrc,
                                 payload);
}

TEST(SequenceTracker, LateRepeatsGapsAndWrap) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> before;
    std::uint16_t next;
    bool late;
    unsigned conceal;
  };
  const Case cases[] = {
      {"first packet, any number", {}, 40000, false, 0},
      {"in order", {7}, 8, false, 0},
      {"65535 then 0 is in order", {65534, 65535}, 0, false, 0},
      {"0 after an expected 1 is late", {0}, 0, true, 0},
      {"repeat of the last packet", {10, 11}, 11, true, 0},
      {"older by 32768", {100}, static_cast<std::uint16_t>(101 + 32768), true, 0},
      {"gap of 3", {10}, 14, false, 3},
      {"gap across the wrap", {65534}, 2, false, 3},
      {"gap of 50 conceals 10", {10}, 61, false, 10},
      {"largest forward gap", {100}, static_cast<std::uint16_t>(101 + 32767), false, 10},
  };
  for (const auto& k : cases) {
    live_audio::SequenceTracker t;
    for (auto s : k.before) ASSERT_FALSE(t.accept(s).late) << k.name;
    auto step = t.accept(k.next);
    EXPECT_EQ(step.late, k.late) << k.name;
    EXPECT_EQ(step.conceal, k.conceal) << k.name;
  }
}

TEST(SequenceTracker, LatePacketDoesNotMoveTheExpectedNumber) {
  live_audio::SequenceTracker t;
  t.accept(10);
  EXPECT_TRUE(t.accept(5).late);
  auto step = t.accept(11);
  EXPECT_FALSE(step.late);
  EXPECT_EQ(step.conceal, 0u);
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = media_test::new_runtime(1);
    encoder.emplace(*opus_codec::Encoder::create());
  }

  // The RTP packet of tone frame `index` with sequence number `sequence`.
  hl::rtc::TrackEvent packet(std::uint16_t sequence, std::uint32_t index) {
    std::vector<std::uint8_t> out(4000);
    auto samples = tone(440, 960, index * 960u);
    auto n = encoder->encode(samples, out);
    EXPECT_TRUE(n.ok());
    return hl::rtc::RtpPacket{
        call_packet(sequence, index * 960u, std::span(out.data(), *n))};
  }

  struct Run {
    voice_call::Counts counts;
    std::vector<std::vector<float>> chunks;
    std::vector<std::string> errors;
  };
  Run run(std::deque<hl::rtc::TrackEvent> events,
          std::shared_ptr<std::vector<std::chrono::milliseconds>> asked = nullptr) {
    auto [speaker_tx, speaker_rx] = live_audio::playback_queue();
    auto [errors_tx, errors_rx] = hl::rt::unbounded_channel<std::string>();
    auto counts = std::make_shared<voice_call::SharedCounts>();
    run_single(*runtime, live_audio::receiver_task({scripted_reads(std::move(events), std::move(asked)),
                                                    std::move(speaker_tx), std::move(errors_tx),
                                                    counts}));
    Run r;
    r.counts = counts->counts;
    std::vector<float> chunk;
    while (speaker_rx.take(chunk) == live_audio::Take::Item) r.chunks.push_back(chunk);
    for (auto e = errors_rx.try_receive(); e.has_value(); e = errors_rx.try_receive())
      r.errors.push_back(e.take());
    return r;
  }

  std::unique_ptr<hl::rt::Runtime> runtime;
  std::optional<opus_codec::Encoder> encoder;
};

TEST_F(ReceiverTest, DecodesTonePacketsIntoThePlaybackQueue) {
  std::deque<hl::rtc::TrackEvent> events;
  for (std::uint32_t i = 0; i < 8; ++i) events.push_back(packet(static_cast<std::uint16_t>(65532 + i), i));
  auto r = run(std::move(events));
  EXPECT_EQ(r.counts.received, 8u);
  EXPECT_EQ(r.counts.decoded_samples, 8 * 960u);
  EXPECT_EQ(r.counts.concealed, 0u);
  EXPECT_EQ(r.counts.duplicates_or_late, 0u);
  EXPECT_GT(r.counts.nonzero_samples, 6 * 960u);
  ASSERT_EQ(r.chunks.size(), 8u);
  std::vector<float> settled;
  for (std::size_t i = 2; i < r.chunks.size(); ++i)
    settled.insert(settled.end(), r.chunks[i].begin(), r.chunks[i].end());
  EXPECT_GT(tone_share(settled, 440), 0.8);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "Speaker receive failed: Remote audio ended");
}

TEST_F(ReceiverTest, ConcealsGapsUpToTenFramesAndDropsLatePackets) {
  std::deque<hl::rtc::TrackEvent> events;
  events.push_back(packet(100, 0));
  events.push_back(packet(104, 4));   // gap of 3
  events.push_back(packet(102, 2));   // late
  events.push_back(packet(104, 4));   // repeat
  events.push_back(packet(155, 55));  // gap of 50: 10 concealed
  auto r = run(std::move(events));
  EXPECT_EQ(r.counts.received, 3u);
  EXPECT_EQ(r.counts.concealed, 13u);
  EXPECT_EQ(r.counts.duplicates_or_late, 2u);
  EXPECT_EQ(r.counts.decoded_samples, 3 * 960u);
  // 3 decoded and 13 concealed chunks; the queue holds 12, the rest is dropped unseen.
  ASSERT_EQ(r.chunks.size(), 12u);
  EXPECT_EQ(r.chunks[0].size(), 960u);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(r.chunks[i].size(), 960u) << "concealed " << i;
}

TEST_F(ReceiverTest, SilenceCountsDecodedButNotNonzeroSamples) {
  // A packet of one empty 20 ms frame decodes to exact silence.
  const std::vector<std::uint8_t> empty_frame = {0xF8};
  std::deque<hl::rtc::TrackEvent> events;
  for (std::uint16_t i = 0; i < 3; ++i)
    events.push_back(hl::rtc::RtpPacket{call_packet(i, i * 960u, empty_frame)});
  auto r = run(std::move(events));
  EXPECT_EQ(r.counts.received, 3u);
  EXPECT_EQ(r.counts.decoded_samples, 3 * 960u);
  EXPECT_EQ(r.counts.nonzero_samples, 0u);
}

TEST_F(ReceiverTest, TimeoutAndStrangeEventsEndOrAreIgnored) {
  std::deque<hl::rtc::TrackEvent> events;
  events.push_back(hl::rtc::RtpPacket{{1, 2, 3}});  // not RTP: ignored
  events.push_back(packet(1, 0));
  events.push_back(hl::rtc::ReadTimedOut{});
  events.push_back(packet(2, 1));  // never read
  auto asked = std::make_shared<std::vector<std::chrono::milliseconds>>();
  auto r = run(std::move(events), asked);
  EXPECT_EQ(r.counts.received, 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "Speaker receive failed: No remote audio received for eight seconds");
  // Every read, also the one that timed out, waits eight seconds for a packet.
  EXPECT_EQ(*asked, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(8000)));
}

TEST_F(ReceiverTest, CorruptOpusPayloadIsTheTasksError) {
  std::deque<hl::rtc::TrackEvent> events;
  // A TOC byte announcing code 3 with a frame count of 0 is invalid.
  const std::vector<std::uint8_t> bad = {0x03, 0x00};
  events.push_back(hl::rtc::RtpPacket{call_packet(1, 0, bad)});
  auto r = run(std::move(events));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("Speaker receive failed: ")) << r.errors[0];
  EXPECT_NE(r.errors[0], "Speaker receive failed: Remote audio ended");
  EXPECT_EQ(r.counts.received, 0u);
}

}  // namespace
