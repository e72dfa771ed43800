#include <gtest/gtest.h>

#include <atomic>

#include "calls/call_privacy.hpp"
#include "calls/media_engine.hpp"
#include "calls/voice_call.hpp"
#include "media_fakes.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"

namespace {

using namespace std::chrono_literals;
using call_privacy::Ending;
using voice_call::Command;

class SuperviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = media_test::new_runtime(2);
  }

  call_privacy::Supervised supervise(hl::rt::Task<hl::Status> work) {
    return runtime->block_on(call_privacy::supervise(control, std::move(work), commands.second, *view));
  }

  std::unique_ptr<hl::rt::Runtime> runtime;
  call_privacy::SharedControl control = std::make_shared<call_privacy::Control>();
  std::pair<hl::rt::UnboundedSender<Command>, hl::rt::Receiver<Command>> commands =
      hl::rt::unbounded_channel<Command>();
  voice_call::ViewHandle view = voice_call::make_view("Connected");
};

// In-call work that waits until it is released and notes what it saw when released.
struct Watch {
  std::atomic<bool> released{false};
  std::atomic<bool> stopped_at_release{false};
};
hl::rt::Task<hl::Status> wait_forever(std::shared_ptr<Watch> watch,
                                      call_privacy::SharedControl control) {
  struct OnRelease {
    std::shared_ptr<Watch> watch;
    call_privacy::SharedControl control;
    ~OnRelease() {
      watch->stopped_at_release = control->stopped();
      watch->released = true;
    }
  } guard{watch, control};
  co_await hl::rt::sleep(1h);
  co_return hl::Status{};
}

TEST_F(SuperviseTest, MuteThenHangupInOnePassAppliesTheMuteFirst) {
  commands.first.send(Command{Command::Call{"install-x", {}}});
  commands.first.send(Command{Command::SetMute{true}});
  commands.first.send(Command{Command::Hangup{}});
  commands.first.send(Command{Command::SetMute{false}});  // stays in the channel
  auto watch = std::make_shared<Watch>();
  auto out = supervise(wait_forever(watch, control));
  EXPECT_EQ(out.ending, Ending::HangupRequested);
  EXPECT_TRUE(control->muted());
  EXPECT_TRUE(control->stopped());
  EXPECT_EQ(control->snapshot(), 7u);
  EXPECT_TRUE(voice_call::copy(*view).muted);
  EXPECT_TRUE(watch->released);
  EXPECT_TRUE(watch->stopped_at_release);  // the stop came before the release
  auto left = commands.second.try_receive();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(std::holds_alternative<Command::SetMute>(left.value().value));
}

TEST_F(SuperviseTest, QuitAndAClosedChannelEndAlike) {
  {
    commands.first.send(Command{Command::Quit{}});
    auto watch = std::make_shared<Watch>();
    EXPECT_EQ(supervise(wait_forever(watch, control)).ending, Ending::QuitRequested);
    EXPECT_TRUE(watch->released);
  }
  {
    control = std::make_shared<call_privacy::Control>();
    { auto gone = std::move(commands.first); }
    auto watch = std::make_shared<Watch>();
    EXPECT_EQ(supervise(wait_forever(watch, control)).ending, Ending::QuitRequested);
    EXPECT_TRUE(watch->stopped_at_release);
  }
}

TEST_F(SuperviseTest, FinishedWorkGivesItsResultAndMuteReachesTheViewEvenWithoutChange) {
  commands.first.send(Command{Command::SetMute{false}});
  commands.first.send(Command{Command::Answer{}});
  commands.first.send(Command{Command::TestMicrophone{}});
  {
    std::lock_guard lock(view->mutex);
    view->view.muted = true;
  }
  auto work = []() -> hl::rt::Task<hl::Status> {
    co_await hl::rt::sleep(20ms);
    co_return hl::Error::other("Peer disconnected");
  };
  auto out = supervise(work());
  EXPECT_EQ(out.ending, Ending::Finished);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().display(), "Peer disconnected");
  EXPECT_FALSE(voice_call::copy(*view).muted);
  EXPECT_EQ(control->snapshot(), 2u);  // unmute changed nothing; stopped at the end
}

// The command wakes the supervisor: its reaction does not wait for the 100 ms bound of
// its idle sleep (which would leave some 70 ms here). The best of three runs counts, so a
// busy machine does not decide it.
TEST_F(SuperviseTest, HangupEndsTheCallAtOnceWhileTheWorkIsBusy) {
  auto best = std::chrono::steady_clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    control = std::make_shared<call_privacy::Control>();
    auto watch = std::make_shared<Watch>();
    auto sent_at = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
    // The work sends the hang-up itself once it has run for a while, then keeps waiting.
    auto work = [](hl::rt::UnboundedSender<Command> tx, std::shared_ptr<Watch> watch,
                   call_privacy::SharedControl control,
                   std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> sent_at)
        -> hl::rt::Task<hl::Status> {
      co_await hl::rt::sleep(30ms);
      sent_at->store(std::chrono::steady_clock::now());
      tx.send(Command{Command::Hangup{}});
      co_return co_await wait_forever(watch, control);
    };
    auto out = supervise(work(commands.first, watch, control, sent_at));
    best = std::min(best, std::chrono::steady_clock::now() - sent_at->load());
    EXPECT_EQ(out.ending, Ending::HangupRequested);
    EXPECT_TRUE(watch->released);
  }
  EXPECT_LT(best, 5ms);
}

TEST(Tasks, ReleasingTheListAbortsEveryTask) {
  auto created = hl::rt::Runtime::create(2);
  ASSERT_TRUE(created.ok());
  auto& runtime = **created;
  std::vector<hl::rt::JoinHandle> kept;
  {
    voice_call::Tasks tasks;
    for (int i = 0; i < 3; ++i) {
      auto h = runtime.spawn(hl::rt::sleep(1h));
      kept.push_back(h);
      tasks.push(h);
    }
  }
  for (auto& h : kept) {
    auto status = h.wait_for(5s);
    ASSERT_TRUE(status);
    ASSERT_FALSE(status->ok());
    EXPECT_EQ(status->error().display(), hl::rt::kTaskAborted);
  }
}

TEST(CallHandler, SignalsGatheringTracksAndState) {
  auto signals = voice_call::make_call_signals();
  auto& h = *signals.handler;
  h.on_ice_gathering_state_change(hl::rtc::IceGatheringState::Gathering);
  EXPECT_TRUE(signals.gathered.try_receive().is_empty());
  h.on_ice_gathering_state_change(hl::rtc::IceGatheringState::Complete);
  h.on_ice_gathering_state_change(hl::rtc::IceGatheringState::Complete);
  EXPECT_TRUE(signals.gathered.try_receive().has_value());
  EXPECT_TRUE(signals.gathered.try_receive().is_empty());  // the second was dropped

  auto codec = voice_call::opus_codec();
  auto first = std::make_shared<hl::rtc::RemoteTrack>("s", "a", 1, codec);
  auto second = std::make_shared<hl::rtc::RemoteTrack>("s", "b", 2, codec);
  std::weak_ptr<hl::rtc::RemoteTrack> second_weak = second;
  h.on_track(first);
  h.on_track(std::move(second));
  EXPECT_TRUE(second_weak.expired());  // released at once
  auto got = signals.tracks.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got.value()->track_id(), "a");

  EXPECT_EQ(voice_call::read_state(*signals.state), hl::rtc::PeerConnectionState::New);
  h.on_connection_state_change(hl::rtc::PeerConnectionState::Connecting);
  h.on_connection_state_change(hl::rtc::PeerConnectionState::Connected);
  EXPECT_EQ(voice_call::read_state(*signals.state), hl::rtc::PeerConnectionState::Connected);
}

TEST(MediaEngine, OnlyOpusAndTheFixedTrack) {
  auto engine = voice_call::build_media_engine();
  ASSERT_TRUE(engine.ok());
  ASSERT_EQ(engine->codecs().size(), 1u);
  const auto& c = engine->codecs()[0];
  EXPECT_EQ(c.mime_type, "audio/opus");
  EXPECT_EQ(c.clock_rate, 48000u);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.payload_type, 111);
  EXPECT_TRUE(c.fmtp.empty());
  EXPECT_TRUE(c.rtcp_feedback.empty());

  auto track = voice_call::make_track();
  EXPECT_EQ(track->init().stream_id, "hearthline-q4m-stream");
  EXPECT_EQ(track->init().track_id, "hearthline-q4m-track");
  EXPECT_EQ(track->init().label, "hearthline-q4m-audio");
  EXPECT_EQ(track->init().ssrc, 324478056u);

  setenv("HEARTHLINE_STUN_HOST", "stun.example.test", 1);
  auto config = voice_call::call_configuration();
  unsetenv("HEARTHLINE_STUN_HOST");
  ASSERT_EQ(config.ice_servers.size(), 1u);
  EXPECT_EQ(config.ice_servers[0].urls, std::vector<std::string>{"stun:stun.example.test:19302"});
  EXPECT_TRUE(config.ice_servers[0].username.empty());
  EXPECT_TRUE(config.ice_servers[0].credential.empty());
}

}  // namespace
