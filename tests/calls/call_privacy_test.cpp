#include "calls/call_privacy.hpp"

#include <gtest/gtest.h>

#include "calls/live_audio.hpp"

namespace {

using call_privacy::Control;
using live_audio::LiveFrame;

LiveFrame frame_with(std::uint64_t snapshot) {
  LiveFrame f;
  f.samples.assign(live_audio::kFrameSamples, 0.5f);
  f.snapshot = snapshot;
  return f;
}

TEST(Control, MuteChangesAdvanceTheCounterOnlyOnChange) {
  Control c;
  EXPECT_EQ(c.set_muted(true), 0u);
  EXPECT_EQ(c.snapshot(), 5u);
  EXPECT_EQ(c.set_muted(true), 5u);  // already muted: unchanged
  EXPECT_EQ(c.snapshot(), 5u);
  EXPECT_EQ(c.set_muted(false), 5u);
  EXPECT_EQ(c.snapshot(), 8u);
  EXPECT_FALSE(c.muted());
  EXPECT_FALSE(c.stopped());
}

TEST(Control, StopIsStickyAndMutingKeepsIt) {
  Control c;
  c.stop();
  EXPECT_EQ(c.snapshot(), 2u);
  c.stop();
  EXPECT_EQ(c.snapshot(), 2u);
  c.set_muted(true);
  EXPECT_EQ(c.snapshot(), 7u);
  EXPECT_TRUE(c.stopped());
  EXPECT_TRUE(c.muted());
}

TEST(Control, WatchersHearEveryChangeUntilDropped) {
  auto c = std::make_shared<Control>();
  int woken = 0;
  {
    call_privacy::Watch watch(c, [&] { ++woken; });
    c->set_muted(true);
    c->set_muted(true);  // no change
    c->stop();
    c->stop();  // already stopped
    c->set_muted(false);
    EXPECT_EQ(woken, 3);
  }
  c->set_muted(true);
  EXPECT_EQ(woken, 3);
}

TEST(Control, SanitizeZeroesStaleMutedOrStoppedFrames) {
  struct Case {
    const char* name;
    bool mute_before, mute_after, stop;
    bool zeroed;
  };
  const Case cases[] = {
      {"unchanged word", false, false, false, false},
      {"muted", true, true, false, true},
      {"mute then unmute", false, true, false, true},
      {"stopped, same snapshot", false, false, true, true},
  };
  for (const auto& k : cases) {
    Control c;
    if (k.mute_before) c.set_muted(true);
    LiveFrame f = frame_with(c.snapshot());
    if (k.mute_after && !k.mute_before) {
      c.set_muted(true);
      c.set_muted(false);
      EXPECT_EQ(c.snapshot(), f.snapshot + 8) << k.name;
    }
    if (k.stop) {
      c.stop();
      f.snapshot = c.snapshot();
    }
    EXPECT_EQ(c.sanitize(f), c.snapshot()) << k.name;
    EXPECT_EQ(f.samples.front() == 0.0f && f.samples.back() == 0.0f, k.zeroed) << k.name;
    if (!k.zeroed) {
      EXPECT_EQ(f.samples[17], 0.5f) << k.name;
    }
  }
  Control c;
  c.set_muted(true);
  LiveFrame empty;
  empty.snapshot = 0;
  c.sanitize(empty);
  EXPECT_TRUE(empty.samples.empty());
}

TEST(Queues, BoundedOfferAndTakeWithoutWaiting) {
  auto [tx, rx] = live_audio::capture_queue();
  for (int i = 0; i < 8; ++i) {
    LiveFrame f;
    f.rtp_timestamp = 960u * i;
    EXPECT_EQ(tx.offer(std::move(f)), live_audio::Offer::Sent);
  }
  EXPECT_EQ(tx.offer(LiveFrame{}), live_audio::Offer::Full);
  LiveFrame out;
  EXPECT_EQ(rx.take(out), live_audio::Take::Item);
  EXPECT_EQ(out.rtp_timestamp, 0u);
  { auto drop = std::move(tx); }
  int left = 0;
  while (rx.take(out) == live_audio::Take::Item) ++left;
  EXPECT_EQ(left, 7);
  EXPECT_EQ(rx.take(out), live_audio::Take::Gone);
}

TEST(Queues, ReceiverGoneRefusesOffersAndCopiesKeepTheQueueOpen) {
  auto [tx, rx] = live_audio::playback_queue();
  auto second = tx;
  { auto drop = std::move(tx); }
  std::vector<float> chunk;
  EXPECT_EQ(rx.take(chunk), live_audio::Take::Empty);  // a copy still sends
  for (int i = 0; i < 12; ++i) EXPECT_EQ(second.offer({1.0f}), live_audio::Offer::Sent);
  EXPECT_EQ(second.offer({1.0f}), live_audio::Offer::Full);
  { auto drop = std::move(rx); }
  EXPECT_EQ(second.offer({1.0f}), live_audio::Offer::Gone);
}

TEST(Queues, TheSentHookRunsForEachItemSentByAnyCopyAndNeverForARefusal) {
  auto [tx, rx] = live_audio::playback_queue();
  int sent = 0;
  tx.on_sent([&sent] { ++sent; });
  auto copy = tx;
  EXPECT_EQ(tx.offer({1.0f}), live_audio::Offer::Sent);
  EXPECT_EQ(copy.offer({1.0f}), live_audio::Offer::Sent);
  EXPECT_EQ(sent, 2);
  for (int i = 2; i < 12; ++i) ASSERT_EQ(copy.offer({1.0f}), live_audio::Offer::Sent);
  EXPECT_EQ(copy.offer({1.0f}), live_audio::Offer::Full);
  EXPECT_EQ(sent, 12);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.offer({1.0f}), live_audio::Offer::Gone);
  EXPECT_EQ(sent, 12);
}

}  // namespace
