#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "calls/media_tasks.hpp"
#include "media_fakes.hpp"

namespace {

using namespace media_test;
using live_audio::LiveFrame;

struct SenderRun {
  voice_call::Counts counts;
  std::vector<std::vector<std::uint8_t>> packets;  // every write started
  std::vector<std::string> errors;
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = media_test::new_runtime(1);
  }

  // A frame of a 440 Hz tone captured `age` before the fake now, stamped with the word now.
  LiveFrame frame(Clock::duration age, std::uint32_t index) {
    LiveFrame f;
    f.samples = tone(440, live_audio::kFrameSamples, index * live_audio::kFrameSamples);
    f.snapshot = control->snapshot();
    f.captured_at = timing->now() - age;
    f.rtp_timestamp = index * 960;
    return f;
  }

  // Runs the sender over the frames queued so far until the queue is drained, or until
  // the test stops it when `keep_open`.
  SenderRun run(bool keep_open = false) {
    std::optional<live_audio::CaptureSender> tx(std::move(capture.first));
    if (!keep_open) tx.reset();
    auto [errors_tx, errors_rx] = hl::rt::unbounded_channel<std::string>();
    auto counts = std::make_shared<voice_call::SharedCounts>();
    live_audio::SenderInputs in{std::move(capture.second), write.writer(), counts,
                                std::move(errors_tx), control, timing};
    run_single(*runtime, live_audio::sender_task(std::move(in)));
    SenderRun out;
    out.counts = counts->counts;
    out.packets = write.packets;
    for (auto e = errors_rx.try_receive(); e.has_value(); e = errors_rx.try_receive())
      out.errors.push_back(e.take());
    return out;
  }

  void queue(LiveFrame f) {
    ASSERT_EQ(capture.first.offer(std::move(f)), live_audio::Offer::Sent);
  }

  std::unique_ptr<hl::rt::Runtime> runtime;
  std::shared_ptr<FakeTiming> timing = std::make_shared<FakeTiming>();
  call_privacy::SharedControl control = std::make_shared<call_privacy::Control>();
  std::pair<live_audio::CaptureSender, live_audio::CaptureReceiver> capture =
      live_audio::capture_queue();
  RecordingWrite write;
};

TEST_F(SenderTest, SendsToneFramesAsRtpWithConsecutiveSequenceNumbers) {
  for (std::uint32_t i = 0; i < 6; ++i) queue(frame(2ms, i));
  auto r = run();
  ASSERT_EQ(r.packets.size(), 6u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.counts.sent, 6u);
  EXPECT_EQ(r.counts.max_capture_age_ms, 2u);
  for (std::size_t i = 0; i < r.packets.size(); ++i) {
    auto rtp = hl::rtc::rtp::parse_rtp(r.packets[i]);
    ASSERT_TRUE(rtp);
    EXPECT_EQ(r.packets[i][0], 0x80);
    EXPECT_EQ(rtp->payload_type, 111);
    EXPECT_EQ(rtp->sequence, i);
    EXPECT_EQ(rtp->timestamp, i * 960);
    EXPECT_EQ(rtp->ssrc, 0x13572468u);
  }
  auto audio = decode_all(r.packets);
  ASSERT_EQ(audio.size(), 6 * 960u);
  // Skip the codec's start-up; the tone dominates what follows.
  std::vector<float> settled(audio.begin() + 1920, audio.end());
  EXPECT_GT(tone_share(settled, 440), 0.8);
  EXPECT_LT(tone_share(settled, 1000), 0.05);
}

TEST_F(SenderTest, FrameOf100msIsExpiredAnd99msIsSent) {
  queue(frame(99ms, 0));
  queue(frame(100ms, 1));
  queue(frame(250ms, 2));
  auto r = run();
  EXPECT_EQ(r.counts.sent, 1u);
  EXPECT_EQ(r.counts.capture_expired, 2u);
  EXPECT_EQ(r.counts.max_capture_age_ms, 250u);
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(hl::rtc::rtp::parse_rtp(r.packets[0])->timestamp, 0u);
}

TEST_F(SenderTest, MuteDuringWriteCancelsWithoutUsingASequenceNumber) {
  // The second write sees the user mute and never finishes by itself.
  write.behave = [this](std::size_t index) -> hl::rt::Task<hl::Status> {
    if (index == 1) {
      control->set_muted(true);
      co_return co_await never_completes();
    }
    co_return hl::Status{};
  };
  for (std::uint32_t i = 0; i < 4; ++i) queue(frame(1ms, i));  // snapshots from before the mute
  auto r = run();
  EXPECT_EQ(r.counts.send_cancelled, 1u);
  EXPECT_EQ(r.counts.sent, 3u);
  ASSERT_EQ(r.packets.size(), 4u);
  // Abandoned packets use no sequence number; the timestamps still advance.
  const std::pair<std::uint16_t, std::uint32_t> expected[] = {{0, 0}, {1, 960}, {1, 1920}, {2, 2880}};
  for (std::size_t i = 0; i < 4; ++i) {
    auto rtp = hl::rtc::rtp::parse_rtp(r.packets[i]);
    EXPECT_EQ(rtp->sequence, expected[i].first) << i;
    EXPECT_EQ(rtp->timestamp, expected[i].second) << i;
  }
  // Frames captured before the mute go out as silence, from a fresh encoder.
  auto after = decode_all({r.packets[2], r.packets[3]});
  ASSERT_EQ(after.size(), 1920u);
  EXPECT_LT(peak(after), 1e-3f);
  auto before = decode_all({r.packets[0]});
  EXPECT_GT(peak(before), 0.05f);
  EXPECT_LE(r.counts.max_send_wait_ms, 5u);  // the change is noticed at the next recheck
}

TEST_F(SenderTest, UnmuteStillSilencesFramesCapturedBeforeIt) {
  control->set_muted(true);
  queue(frame(1ms, 0));  // captured while muted
  control->set_muted(false);
  queue(frame(1ms, 1));  // captured after the unmute
  auto r = run();
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.counts.sent, 2u);
  EXPECT_LT(peak(decode_all({r.packets[0]})), 1e-3f);
  auto second = decode_all({r.packets[1]});
  EXPECT_GT(peak(second), 0.01f);
}

TEST_F(SenderTest, WriteStillRunningAtTheDeadlineIsExpired) {
  write.behave = [](std::size_t index) -> hl::rt::Task<hl::Status> {
    if (index == 0) co_return co_await never_completes();
    co_return hl::Status{};
  };
  queue(frame(30ms, 0));
  queue(frame(0ms, 1));
  auto r = run();
  EXPECT_EQ(r.counts.send_expired, 1u);
  EXPECT_EQ(r.counts.sent, 1u);
  EXPECT_EQ(r.counts.max_send_wait_ms, 70u);  // abandoned exactly at capture + 100 ms
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(hl::rtc::rtp::parse_rtp(r.packets[1])->sequence, 0u);
}

// A write that completes is a sent packet even when the deadline passed or the word
// changed while it ran, so its sequence number is never used twice.
TEST_F(SenderTest, CompletedWriteCountsAsWrittenWhateverTheRecheckSays) {
  struct Case {
    const char* name;
    std::function<void()> during_write;
  };
  const Case cases[] = {
      {"deadline passed", [this] { timing->advance(150ms); }},
      {"muted", [this] { control->set_muted(true); }},
      {"stopped", [this] { control->stop(); }},
  };
  for (const auto& k : cases) {
    SetUp();
    timing = std::make_shared<FakeTiming>();
    control = std::make_shared<call_privacy::Control>();
    capture = live_audio::capture_queue();
    write.packets.clear();
    write.behave = [&k](std::size_t index) -> hl::rt::Task<hl::Status> {
      if (index == 0) k.during_write();
      co_return hl::Status{};
    };
    queue(frame(1ms, 0));
    queue(frame(1ms, 1));
    auto r = run();
    EXPECT_EQ(r.counts.send_expired + r.counts.send_cancelled, 0u) << k.name;
    ASSERT_GE(r.packets.size(), 1u) << k.name;
    EXPECT_GE(r.counts.sent, 1u) << k.name;
    if (r.packets.size() == 2) {
      EXPECT_EQ(hl::rtc::rtp::parse_rtp(r.packets[1])->sequence, 1u) << k.name;
    }
  }
}

TEST_F(SenderTest, StoppedWhileQueueIsEmptyEndsWithin3ms) {
  timing->at(7ms, [this] { control->stop(); });
  auto r = run(/*keep_open=*/true);
  EXPECT_TRUE(r.packets.empty());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_GE(timing->elapsed(), 7ms);
  EXPECT_LE(timing->elapsed(), 10ms);
}

// With the real clock the idle sender sleeps until something happens, not on a timer.
TEST_F(SenderTest, IdleSenderWakesAtOnceForAFrameAndForAStop) {
  auto [errors_tx, errors_rx] = hl::rt::unbounded_channel<std::string>();
  auto counts = std::make_shared<voice_call::SharedCounts>();
  auto [tx, rx] = live_audio::capture_queue();
  live_audio::SenderInputs in{std::move(rx), write.writer(), counts, std::move(errors_tx), control};
  auto created = hl::rt::Runtime::create(2);
  ASSERT_TRUE(created);
  auto task = (*created)->spawn(live_audio::sender_task(std::move(in)));
  std::this_thread::sleep_for(30ms);  // the sender is idle now
  LiveFrame f;
  f.samples.assign(live_audio::kFrameSamples, 0.0f);
  f.snapshot = control->snapshot();
  f.captured_at = Clock::now();
  ASSERT_EQ(tx.offer(std::move(f)), live_audio::Offer::Sent);
  const auto offered = Clock::now();
  while (write.count() == 0 && Clock::now() - offered < 2s) std::this_thread::sleep_for(1ms);
  // Far below the idle wait's own limit of 100 ms.
  EXPECT_LT(Clock::now() - offered, 50ms);
  std::this_thread::sleep_for(30ms);
  control->stop();
  const auto stopped = Clock::now();
  EXPECT_TRUE(task.wait_for(2s).has_value());
  EXPECT_LT(Clock::now() - stopped, 50ms);
  EXPECT_EQ(counts->counts.sent, 1u);
}

TEST_F(SenderTest, FailedWriteEndsTheSenderWithItsText) {
  write.behave = [](std::size_t) -> hl::rt::Task<hl::Status> {
    co_return hl::Error::other("socket closed");
  };
  queue(frame(1ms, 0));
  queue(frame(1ms, 1));
  auto r = run();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "Microphone send failed: socket closed");
  EXPECT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.counts.sent, 0u);
}

// Writes that end around the sender's 5 ms recheck while the mute state keeps changing,
// on four workers: whichever side settles a packet first decides for both, so every packet
// that went out is counted as sent and carries a sequence number of its own.
TEST(SenderRace, PacketThatWentOutIsAlwaysCountedAndNeverReusesItsNumber) {
  auto runtime = media_test::new_runtime(4);
  auto control = std::make_shared<call_privacy::Control>();
  auto counts = std::make_shared<voice_call::SharedCounts>();
  auto [errors_tx, errors_rx] = hl::rt::unbounded_channel<std::string>();
  auto [tx, rx] = live_audio::capture_queue();
  RecordingWrite write;
  std::atomic<unsigned> writes{0};
  write.behave = [&writes](std::size_t) -> hl::rt::Task<hl::Status> {
    // 4.0 to 6.0 ms: the write ends just before or just after a recheck.
    co_await hl::rt::sleep(std::chrono::microseconds(4000 + (writes++ * 397) % 2000));
    co_return hl::Status{};
  };
  live_audio::SenderInputs in{std::move(rx), write.writer(), counts, std::move(errors_tx), control};
  auto task = runtime->spawn(live_audio::sender_task(std::move(in)));

  std::atomic<bool> feeding{true};
  std::thread toggler([&] {
    for (bool muted = true; feeding; muted = !muted) {
      control->set_muted(muted);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  constexpr std::uint32_t kFrames = 300;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    LiveFrame f;
    f.samples.assign(live_audio::kFrameSamples, 0.1f);
    f.snapshot = control->snapshot();
    f.captured_at = Clock::now();
    f.rtp_timestamp = i * 960;
    const auto limit = Clock::now() + 2s;
    while (tx.offer(f) == live_audio::Offer::Full && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  }
  feeding = false;
  toggler.join();
  { auto gone = std::move(tx); }
  ASSERT_TRUE(task.wait_for(20s).has_value());
  EXPECT_FALSE(errors_rx.try_receive().has_value());

  std::lock_guard lock(write.mutex);
  std::lock_guard counts_lock(counts->mutex);
  const auto& c = counts->counts;
  EXPECT_EQ(c.sent, write.sent.size());
  EXPECT_GT(c.send_cancelled, 0u) << "the race was run";
  EXPECT_GT(c.sent, 0u);
  for (std::size_t i = 0; i < write.sent.size(); ++i)
    EXPECT_EQ(hl::rtc::rtp::parse_rtp(write.sent[i])->sequence, i) << "packet " << i << " of " << write.sent.size();
}

}  // namespace
