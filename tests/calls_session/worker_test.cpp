// The call thread and its worker against a real hearthline-signal; the far seat is a
// signing test client. The idle loop also runs on fake time through its seams; the
// idle-poll classification and the percent rule are tables.
#include "calls/call_worker.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "contacts/pairing.hpp"
#include "startup/signal_routes.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/calls_session/seat_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using session_test::SeatFixture;
using voice_call::Command;
using voice_call::IdleVerdict;
using voice_call::View;

const voice_audio::Selection kDevices{{"microphone", "Microphone"}, {"headphones", "Headphones"}};

TEST(ClassifyPoll, FirstActiveEntryDecides) {
  const std::string me = "install-me";
  // The callable seats are a walk through the contact stores: read for a ringing entry of
  // this seat only.
  int reads = 0;
  const auto callable = [&reads] {
    ++reads;
    return std::vector<std::string>{"install-friend"};
  };
  struct Case {
    const char* name;
    Value reply;
    IdleVerdict::Kind kind;
    Value id;
    int reads;
  };
  auto entry = [](const char* id, const char* state, const char* caller, const char* recipient) {
    Value e = {{"state", state}, {"caller", caller}, {"recipient", recipient}};
    if (id) e["id"] = id;
    return e;
  };
  const Case cases[] = {
      {"no calls member", Value::object(), IdleVerdict::Kind::None, nullptr, 0},
      {"calls not a list", Value{{"calls", Value::object()}}, IdleVerdict::Kind::None, nullptr, 0},
      {"only ended entries", Value{{"calls", {entry("c1", "declined", "install-friend", "install-me")}}},
       IdleVerdict::Kind::None, nullptr, 0},
      {"ringing from a contact", Value{{"calls", {entry("c1", "ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Ring, nullptr, 1},
      {"ended entry skipped before a ring",
       Value{{"calls", {entry("c0", "ended", "x", "install-me"), entry("c1", "ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Ring, nullptr, 1},
      {"ringing from a stranger", Value{{"calls", {entry("c2", "ringing", "install-stranger", "install-me")}}},
       IdleVerdict::Kind::Decline, "c2", 1},
      {"stranger without id", Value{{"calls", {entry(nullptr, "ringing", "install-stranger", "install-me")}}},
       IdleVerdict::Kind::Decline, nullptr, 1},
      {"ringing for another seat", Value{{"calls", {entry("c3", "ringing", "install-friend", "install-other")}}},
       IdleVerdict::Kind::Hangup, "c3", 0},
      {"connecting for me while idle", Value{{"calls", {entry("c4", "connecting", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Hangup, "c4", 0},
      {"first of two active entries only",
       Value{{"calls", {entry("c5", "connected", "install-me", "install-friend"),
                        entry("c6", "ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::Hangup, "c5", 0},
      {"state in capitals is not active", Value{{"calls", {entry("c7", "Ringing", "install-friend", "install-me")}}},
       IdleVerdict::Kind::None, nullptr, 0},
  };
  for (const Case& c : cases) {
    reads = 0;
    IdleVerdict v = voice_call::classify_poll(c.reply, me, callable);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name << ": reads of the callable seats";
    if (c.kind == IdleVerdict::Kind::Decline || c.kind == IdleVerdict::Kind::Hangup) EXPECT_EQ(v.id, c.id) << c.name;
    if (c.kind == IdleVerdict::Kind::Ring) {
      EXPECT_EQ(v.caller, "install-friend") << c.name;
      EXPECT_EQ(v.entry["state"], "ringing") << c.name;
    }
  }
  // A ring whose caller is not a text is never callable.
  Value odd = {{"calls", {{{"id", "c8"}, {"state", "ringing"}, {"caller", 5}, {"recipient", me}}}}};
  EXPECT_EQ(voice_call::classify_poll(odd, me, callable).kind, IdleVerdict::Kind::Decline);
}

TEST(MicrophonePercent, RoundsHalfToEvenAndCapsAt100) {
  const std::pair<float, unsigned> cases[] = {{0.0f, 0},    {0.002f, 0},  {0.125f, 12}, {0.375f, 38},
                                              {0.625f, 62}, {0.5f, 50},   {1.0f, 100},  {1.5f, 100}};
  for (auto [peak, percent] : cases) EXPECT_EQ(voice_call::microphone_percent(peak), percent) << peak;
}

// The idle loop on seams: a clock that moves only when the worker waits (or a request
// takes its scripted time), a scripted server, a fake microphone, every step recorded.
class WorkerOnFakeTime : public ::testing::Test {
 protected:
  struct Event {
    std::string what;
    long at;  // ms of fake time since the loop started
  };
  using Reply = std::function<hl::Result<Value>(const std::string& route, int poll)>;

  void SetUp() override {
    env_.set("LOCALAPPDATA", local_.path());  // the device tests save their selection
    auto rt = hl::rt::Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    runtime_ = std::move(*rt);
    fresh();
  }
  void TearDown() override { runtime_->shutdown(); }

  // A new loop: empty record, clock at 0, empty view, a fresh microphone.
  void fresh() {
    auto [tx, rx] = hl::rt::unbounded_channel<Command>();
    commands_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
    view_ = voice_call::make_view("");
    std::lock_guard lock(mutex_);
    events_.clear();
    offset_ms_ = 0;
    idle_waits_ = 0;
    polls_ = 0;
    auto [mic_tx, mic_rx] = live_audio::capture_queue();
    mic_ = {std::move(mic_tx), std::make_shared<voice_audio::ErrorSlot>()};
    mic_frames_ = std::move(mic_rx);
  }
  void send(Command::Variant c) { commands_->send(Command{std::move(c)}); }

  // Runs the loop until it takes Quit: one the test queued, or one sent after `passes`
  // idle waits. False when it did not end within 10 s of real time.
  bool run(int passes = 0) {
    voice_call::WorkerSeams seams;
    seams.now = [this] { return kStart + std::chrono::milliseconds(offset_ms_.load()); };
    seams.sleep = [this, passes](hl::rt::Clock::duration d) -> hl::rt::Task<void> {
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      record("sleep " + std::to_string(ms));
      offset_ms_ += ms;
      if (on_time_) on_time_(offset_ms_.load());
      if (d == voice_call::kIdlePass && ++idle_waits_ == passes) send(Command::Quit{});
      co_return;
    };
    seams.request = [this](std::string route, Value) -> hl::rt::Task<hl::Result<Value>> {
      record(route);
      const int poll = route == "/v2/poll" ? ++polls_ : 0;
      offset_ms_ += request_ms_;
      co_return reply_(route, poll);
    };
    seams.callable = [this] {
      record("callable: " + voice_call::copy(*view_).status);
      return std::vector<std::string>{"install-friend"};
    };
    seams.capture = [this](const voice_audio::Selection&,
                           call_privacy::SharedControl) -> hl::rt::Task<hl::Result<voice_call::Capture>> {
      if (start_error_) co_return voice_call::fail(*start_error_);
      voice_call::Capture capture;
      if (mic_starts_) capture.frames = std::move(mic_frames_);
      capture.error = mic_.error;
      co_return capture;
    };
    auto [promise, future] = hl::rt::oneshot<bool>();
    runtime_->spawn([](voice_call::WorkerSeams seams, hl::rt::Receiver<Command>& rx, voice_call::ViewHandle view,
                       hl::rt::Promise<bool> promise) -> hl::rt::Task<void> {
      co_await voice_call::idle(std::move(seams), "install-me", rx, view);
      promise.send(true);
    }(std::move(seams), *receiver_, view_, std::move(promise)));
    return future.get_for(10s).has_value();
  }

  void record(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(what), offset_ms_.load()});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // What happened besides the waits, in order.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const Event& e : events())
      if (!e.what.starts_with("sleep ")) out.push_back(e.what);
    return out;
  }
  std::vector<long> times_of(const std::string& what) {
    std::vector<long> out;
    for (const Event& e : events())
      if (e.what == what) out.push_back(e.at);
    return out;
  }
  long waited(const std::string& what) {
    long total = 0;
    for (const Event& e : events())
      if (e.what == what) total += std::stol(e.what.substr(6));
    return total;
  }
  std::string status() { return voice_call::copy(*view_).status; }

  static inline const hl::rt::Clock::time_point kStart = hl::rt::Clock::time_point() + std::chrono::hours(1);

  signal_harness::TempDir local_;
  os_test::Environment env_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
  std::optional<hl::rt::UnboundedSender<Command>> commands_;
  std::optional<hl::rt::Receiver<Command>> receiver_;
  voice_call::ViewHandle view_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<long> offset_ms_{0};
  long request_ms_ = 0;
  int idle_waits_ = 0;
  int polls_ = 0;
  Reply reply_ = [](const std::string&, int) { return hl::Result<Value>(Value{{"calls", Value::array()}}); };
  std::function<void(long)> on_time_;
  // The fake microphone: the engine's end of its frames, its error slot, and whether the
  // engine gives a queue at all.
  struct Microphone {
    live_audio::CaptureSender frames;
    std::shared_ptr<voice_audio::ErrorSlot> error;
    // One 20 ms frame of the same sample, offered as the engine offers it.
    void offer(float sample) {
      live_audio::LiveFrame frame;
      frame.samples.assign(live_audio::kFrameSamples, sample);
      (void)frames.offer(std::move(frame));
    }
  };
  Microphone mic_;
  live_audio::CaptureReceiver mic_frames_;
  bool mic_starts_ = true;
  std::optional<std::string> start_error_;
};

TEST_F(WorkerOnFakeTime, IdlePollsStrictlyMoreThan600MsAfterTheLastPollStarted) {
  struct Case {
    const char* name;
    long request_ms;
    std::vector<long> polls;
  };
  // 40 ms passes; the first pass polls at once.
  const Case cases[] = {
      {"instant replies", 0, {0, 640, 1280}},
      {"replies taking 100 ms", 100, {0, 620, 1240, 1860}},
  };
  for (const Case& c : cases) {
    fresh();
    request_ms_ = c.request_ms;
    ASSERT_TRUE(run(40)) << c.name;
    EXPECT_EQ(times_of("/v2/poll"), c.polls) << c.name;
    for (const Event& e : events())
      if (e.what.starts_with("sleep ")) EXPECT_EQ(e.what, "sleep 40") << c.name << " at " << e.at;
    EXPECT_EQ(steps().size(), c.polls.size()) << c.name << ": nothing but polls while idle";
  }
}

TEST_F(WorkerOnFakeTime, CallsToNonContactsAreRefusedInConsecutivePasses) {
  send(Command::Call{"install-nobody", kDevices});
  send(Command::Call{"install-nobody", kDevices});
  ASSERT_TRUE(run(1));
  // The second refusal comes in the very next pass: no poll and no wait between them.
  const std::vector<std::string> expected = {"callable: ", "callable: Choose a saved contact.", "/v2/poll"};
  EXPECT_EQ(steps(), expected);
  EXPECT_EQ(times_of("callable: Choose a saved contact."), std::vector<long>{0});
  EXPECT_EQ(events().at(2).what, "/v2/poll");
  EXPECT_EQ(status(), "Choose a saved contact.");
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

TEST_F(WorkerOnFakeTime, CallableSeatsAreReadOnlyForARingOfThisSeat) {
  const auto entry = [](const char* id, const char* caller, const char* recipient) {
    return Value{{"calls", {{{"id", id}, {"state", "ringing"}, {"caller", caller}, {"recipient", recipient}}}}};
  };
  reply_ = [&](const std::string& route, int poll) -> hl::Result<Value> {
    if (route != "/v2/poll") return Value::object();
    switch (poll) {
      case 2: return entry("c-other", "install-friend", "install-else");
      case 3: return entry("c-friend", "install-friend", "install-me");
      case 4: return entry("c-stranger", "install-stranger", "install-me");
      default: return Value{{"calls", Value::array()}};
    }
  };
  ASSERT_TRUE(run(50));
  const std::vector<std::string> expected = {"/v2/poll", "/v2/poll", "/v2/hangup", "/v2/poll", "callable: Ready",
                                             "/v2/poll", "callable: Incoming call \u2014 Answer or Decline",
                                             "/v2/decline"};
  EXPECT_EQ(steps(), expected);
}

TEST_F(WorkerOnFakeTime, MicrophoneTestOutcomes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<std::string> start_error;
    bool starts;
    std::function<void(Microphone&, long at)> microphone;  // at each 20 ms wait
    std::string status;
    long waited;  // fake ms of the test's 20 ms waits
  };
  const std::string failed = "Microphone test failed: ";
  const std::string no_samples = failed + std::string(voice_call::status::kNoMicrophoneSamples);
  const Case cases[] = {
      {"the engine does not start", "Audio initialization failed", true, nullptr,
       failed + "Audio initialization failed", 0},
      {"the engine gives no frame queue", std::nullopt, false, nullptr, failed + "Capture did not start", 0},
      {"no frames within 5 s", std::nullopt, true, nullptr, no_samples, 5000},
      {"a frame only at 5 s is too late", std::nullopt, true,
       [](Microphone& t, long at) {
         if (at == 5000) t.offer(0.5f);
       },
       no_samples, 5000},
      {"a frame just before 5 s counts", std::nullopt, true,
       [](Microphone& t, long at) {
         if (at == 4980) t.offer(0.5f);
       },
       voice_call::status::microphone_activity(50), 5000},
      {"an engine error ends the test at once", std::nullopt, true,
       [](Microphone& t, long at) {
         t.offer(0.5f);
         if (at == 1000) t.error->store("Device lost");
       },
       failed + "Device lost", 1000},
      {"NaN samples leave the peak", std::nullopt, true,
       [nan](Microphone& t, long) {
         t.offer(nan);
         t.offer(0.25f);
       },
       voice_call::status::microphone_activity(25), 5000},
      {"only NaN samples are silence", std::nullopt, true, [nan](Microphone& t, long) { t.offer(nan); },
       std::string(voice_call::status::kMicrophoneSilence), 5000},
  };
  for (const Case& c : cases) {
    fresh();
    start_error_ = c.start_error;
    mic_starts_ = c.starts;
    on_time_ = c.microphone ? std::function<void(long)>([this, f = c.microphone](long at) { f(mic_, at); })
                            : std::function<void(long)>();
    send(Command::TestMicrophone{kDevices});
    send(Command::Quit{});
    ASSERT_TRUE(run()) << c.name;
    EXPECT_EQ(status(), c.status) << c.name;
    EXPECT_EQ(waited("sleep 20"), c.waited) << c.name;
    EXPECT_FALSE(voice_call::copy(*view_).busy) << c.name;
  }
}

class CallWorker : public SeatFixture {
 protected:
  void TearDown() override {
    stop();
    SeatFixture::TearDown();
  }

  void begin() {
    auto [tx, rx] = hl::rt::unbounded_channel<Command>();
    commands_.emplace(std::move(tx));
    thread_ = voice_call::start(std::move(rx), view_);
  }
  void send(Command::Variant c) { commands_->send(Command{std::move(c)}); }
  // Quit, and the thread ends within a bound.
  void stop() {
    if (!thread_.joinable()) return;
    if (commands_) send(Command::Quit{});
    auto joined = std::async(std::launch::async, [this] { thread_.join(); });
    ASSERT_EQ(joined.wait_for(20s), std::future_status::ready) << "the call thread did not end";
  }
  bool online() {
    return wait_for(*view_, [](const View& v) { return v.ready && v.online; }, 10s);
  }
  std::string status() { return voice_call::copy(*view_).status; }

  // Makes the far seat a paired contact of ours through the server.
  void pair_with(const signal_harness::Seat& far) {
    Value create = {{"code", ""}, {"name", "Me"}, {"peer", ""}, {"preserve_pending", true}};
    auto created = runtime_->block_on(identity_->request(signal_routes::pair("create"), create));
    ASSERT_TRUE(created.ok()) << created.error().display();
    Value accept = {{"code", (*created)["code"]}, {"name", "Far"}, {"peer", own_id()}, {"preserve_pending", true}};
    ASSERT_EQ(far.request(server_, "/v2/pair/accept", accept).status, 200);
  }
  // The far seat places a call to us; its call id.
  std::string ring_from(const signal_harness::Seat& far) {
    Value offer = {{"sdp", "v=0\r\n"}, {"type", "offer"}};
    auto placed = far.request(server_, "/v2/call", {{"offer", offer}, {"recipient", own_id()}});
    EXPECT_EQ(placed.status, 200) << placed.body;
    return placed.json.value("call_id", "");
  }
  // A paired far seat's call rings in our view; its call id, empty when it did not ring.
  std::string ringing_from_contact(const signal_harness::Seat& far) {
    pair_with(far);
    begin();
    if (!online()) return "";
    const std::string call_id = ring_from(far);
    if (!wait_for(*view_, [](const View& v) { return v.incoming; }, 10s)) return "";
    return call_id;
  }
  std::string state_of(const signal_harness::Seat& seat, const std::string& call_id) {
    auto reply = seat.request(server_, "/v2/poll");
    for (const auto& e : reply.json["calls"])
      if (e.value("id", "") == call_id) return e.value("state", "");
    return "";
  }
  bool state_becomes(const signal_harness::Seat& seat, const std::string& call_id, const std::string& state) {
    for (int i = 0; i < 100; ++i) {
      if (state_of(seat, call_id) == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  voice_call::ViewHandle view_ = voice_call::make_view("Checking setup\u2026");
  std::optional<hl::rt::UnboundedSender<Command>> commands_;
  std::thread thread_;
};

TEST_F(CallWorker, BecomesReadyOnlineAndQuits) {
  begin();
  ASSERT_TRUE(online()) << status();
  EXPECT_EQ(status(), voice_call::status::kCallingEnabled);
  stop();
  EXPECT_TRUE(voice_call::copy(*view_).ready);
}

TEST_F(CallWorker, ClosedChannelEndsTheThreadLikeQuit) {
  begin();
  ASSERT_TRUE(online());
  commands_.reset();
  stop();
}

TEST_F(CallWorker, IdentityFailureShowsFailedAndStaysNotReady) {
  // A product data folder that cannot be created: no identity can be prepared.
  signal_harness::TempDir broken;
  { std::ofstream(std::filesystem::path(broken.path()) / "Hearthline") << "not a folder"; }
  env_.set("LOCALAPPDATA", broken.path());
  begin();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Failed: "); }, 10s)) << status();
  EXPECT_FALSE(voice_call::copy(*view_).ready);
  thread_.join();
}

TEST_F(CallWorker, CallsToNonContactsAreRefusedInConsecutivePasses) {
  begin();
  ASSERT_TRUE(online());
  send(Command::Call{"install-nobody", kDevices});
  send(Command::Call{"install-nobody", kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Choose a saved contact."; }));
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

// The window shows its busy "Answering…" before the command arrives.
TEST_F(CallWorker, AnswerWithNothingToAnswerEndsTheWindowsWait) {
  begin();
  ASSERT_TRUE(online());
  voice_call::show(*view_, "Answering\u2026", true, false, "");
  send(Command::Answer{kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Call ended or unanswered"; })) << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

TEST_F(CallWorker, RingFromAStrangerIsDeclinedSilently) {
  signal_harness::Seat stranger;
  ASSERT_EQ(stranger.request(server_, "/v2/poll").status, 200);
  begin();
  ASSERT_TRUE(online());
  const std::string call_id = ring_from(stranger);
  EXPECT_TRUE(state_becomes(stranger, call_id, "declined"));
  View v = voice_call::copy(*view_);
  EXPECT_FALSE(v.incoming);
  EXPECT_EQ(v.status, voice_call::status::kCallingEnabled);
}

TEST_F(CallWorker, RingFromAContactRingsUntilDeclined) {
  signal_harness::Seat friend_seat;
  const std::string call_id = ringing_from_contact(friend_seat);
  ASSERT_FALSE(call_id.empty());
  View v = voice_call::copy(*view_);
  EXPECT_EQ(v.status, "Incoming call \u2014 Answer or Decline");
  EXPECT_EQ(v.peer, friend_seat.id());
  EXPECT_EQ(v.call_id, call_id);
  EXPECT_FALSE(v.busy);

  send(Command::Decline{});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Declined"; })) << status();
  v = voice_call::copy(*view_);
  EXPECT_FALSE(v.incoming);
  EXPECT_TRUE(v.call_id.empty());
  EXPECT_TRUE(v.peer.empty());
  EXPECT_TRUE(state_becomes(friend_seat, call_id, "declined"));
}

TEST_F(CallWorker, RingThatStopsBecomesCallEndedOrUnanswered) {
  signal_harness::Seat friend_seat;
  const std::string call_id = ringing_from_contact(friend_seat);
  ASSERT_FALSE(call_id.empty());
  ASSERT_EQ(friend_seat.request(server_, "/v2/hangup", {{"call_id", call_id}}).status, 200);
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Call ended or unanswered"; }, 10s))
      << status();
  View v = voice_call::copy(*view_);
  EXPECT_FALSE(v.incoming);
  EXPECT_TRUE(v.call_id.empty());
}

TEST_F(CallWorker, LostServerShowsSignalingUnavailableAndComesBackReady) {
  begin();
  ASSERT_TRUE(online());
  {
    std::lock_guard lock(view_->mutex);
    view_->view.status.clear();  // as after a status nobody needs any more
  }
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Ready"; }));
  server_.stop();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Signaling unavailable: "); }, 20s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).online);
  EXPECT_EQ(status().back(), '.');
  server_.start();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Ready" && v.online; }, 20s)) << status();
}

// A failed contacts update is replaced once a later poll's update succeeds.
TEST_F(CallWorker, ContactUpdateFailureGivesWayToReadyOnTheNextSuccessfulSync) {
  const auto cache = pairing::path();
  ASSERT_TRUE(cache);
  // A folder in the cache's place: the cache cannot be written.
  std::filesystem::create_directories(*cache / "blocked");
  begin();
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Contact update failed: "); }, 10s))
      << status();
  std::filesystem::remove_all(*cache);
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == "Ready"; }, 10s)) << status();
  EXPECT_TRUE(voice_call::copy(*view_).online);
}

// A played microphone (one that delivers as a device does) is heard; Quit waits for the
// test to end.
TEST_F(CallWorker, MicrophoneTestHearsTheToneAndQuitWaitsForIt) {
  audio_test::ToneMic mic(440.0, 0.5f);
  ASSERT_TRUE(mic.ready() && mic.live());
  begin();
  ASSERT_TRUE(online());
  send(Command::TestMicrophone{{{mic.source, mic.source}, kDevices.output}});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.busy; }));
  EXPECT_EQ(status(), voice_call::status::kMicrophoneTest);
  const auto asked = std::chrono::steady_clock::now();
  send(Command::Quit{});
  thread_.join();
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 3s) << "Quit is taken only after the test";
  View v = voice_call::copy(*view_);
  EXPECT_EQ(v.status, voice_call::status::microphone_activity(50)) << "the played tone's peak";
  EXPECT_FALSE(v.busy);
}

TEST_F(CallWorker, DeviceTestsReportUnavailableDevices) {
  begin();
  ASSERT_TRUE(online());
  const voice_audio::Selection missing{{"no-such-mic", "Gone mic"}, {"no-such-sink", "Gone sink"}};
  send(Command::TestMicrophone{missing});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Microphone test failed: "); }, 15s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
  send(Command::TestPlayback{missing});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status.starts_with("Playback test failed: "); }, 15s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

TEST_F(CallWorker, PlaybackTestEndsWithItsMessage) {
  begin();
  ASSERT_TRUE(online());
  send(Command::TestPlayback{kDevices});
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == voice_call::status::kPlaybackTest; }));
  ASSERT_TRUE(wait_for(*view_, [](const View& v) { return v.status == voice_call::status::kPlaybackEnded; }, 10s))
      << status();
  EXPECT_FALSE(voice_call::copy(*view_).busy);
}

}  // namespace
