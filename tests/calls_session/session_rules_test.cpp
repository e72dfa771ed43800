// The call session's rules against a scripted server and a clock the test moves on; the
// peer connection and its candidate gathering are real.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/calls/loopback_pair.hpp"
#include "calls/call_session.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/calls_session/seat_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using session_test::SeatFixture;
using voice_call::Command;

const voice_audio::Selection kDevices{{"microphone", "Microphone"}, {"headphones", "Headphones"}};

class SessionRules : public SeatFixture {
 protected:
  using Reply = std::function<hl::Result<Value>(const std::string& route, int poll)>;

  // Runs an outgoing call whose polls the script answers; the call's result. `place`,
  // when set, answers "/v2/call" from the offer it carries.
  std::optional<hl::Result<bool>> call(Reply script, std::chrono::seconds limit = 30s, bool muted = false) {
    view_ = voice_call::make_view("");
    view_->view.muted = muted;
    script_ = std::move(script);
    voice_call::SessionSeams seams;
    seams.now = [this] { return hl::rt::Clock::now() + std::chrono::milliseconds(offset_ms_.load()); };
    seams.request = [this](std::string route, Value body) -> hl::rt::Task<hl::Result<Value>> {
      int poll = 0;
      {
        std::lock_guard lock(mutex_);
        routes_.push_back(route);
        statuses_.push_back(voice_call::copy(*view_).status);
        if (route == "/v2/poll") poll = ++polls_;
      }
      if (route == "/v2/call") {
        if (place_) HL_CO_TRY(co_await place_(std::move(body["offer"])));
        co_return Value{{"call_id", "call-1"}, {"state", "ringing"}};
      }
      co_return script_(route, poll);
    };
    auto [tx, rx] = hl::rt::unbounded_channel<Command>();
    commands_.emplace(std::move(tx));
    auto [promise, future] = hl::rt::oneshot<hl::Result<bool>>();
    runtime_->spawn([](auto seams, auto rx, auto view, auto promise, auto devices) -> hl::rt::Task<void> {
      auto ended = co_await voice_call::session(std::move(seams), rx, view, "install-far", devices, std::nullopt);
      promise.send(std::move(ended));
    }(std::move(seams), std::move(rx), view_, std::move(promise), devices_));
    auto got = future.get_for(limit);
    if (!got.has_value()) return std::nullopt;
    return got.take();
  }
  static Value entry(Value fields) {
    fields["id"] = "call-1";
    return Value{{"calls", {fields}}};
  }
  std::vector<std::string> routes() {
    std::lock_guard lock(mutex_);
    return routes_;
  }
  int count(const std::string& route) {
    auto all = routes();
    return static_cast<int>(std::count(all.begin(), all.end(), route));
  }

  // The view's status when each request went out, in the order of routes().
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  voice_call::ViewHandle view_;
  voice_audio::Selection devices_ = kDevices;
  std::optional<hl::rt::UnboundedSender<Command>> commands_;
  Reply script_;
  std::function<hl::rt::Task<hl::Status>(Value offer)> place_;
  std::vector<std::string> statuses_;
  std::atomic<std::int64_t> offset_ms_{0};
  std::mutex mutex_;
  std::vector<std::string> routes_;
  int polls_ = 0;
};

TEST_F(SessionRules, WhatAPollReplyEndsTheCallWith) {
  struct Case {
    const char* name;
    Value reply;
    std::string error;   // empty: the call ends without an error
    std::string status;  // the status it leaves
  };
  const Case cases[] = {
      {"the call is not listed", Value{{"calls", Value::array()}}, "Call no longer available", ""},
      {"an answer that is a number", entry({{"state", "ringing"}, {"answer", 5}}), "Answer missing", ""},
      {"an answer that is an object", entry({{"state", "ringing"}, {"answer", Value::object()}}), "Answer missing", ""},
      {"expired with a reason", entry({{"state", "expired"}, {"reason", "unanswered"}}), "", "expired: unanswered"},
      {"declined", entry({{"state", "declined"}, {"reason", "declined"}}), "", "The person you called is unavailable."},
      {"no text state", entry({{"state", 3}, {"reason", "gone"}}), "", "failed: gone"},
      {"no state, no reason", entry(Value::object()), "", "failed: "},
  };
  for (const Case& c : cases) {
    routes_.clear();
    statuses_.clear();
    polls_ = 0;
    auto ended = call([&](const std::string& route, int) { return hl::Result<Value>(c.reply); });
    ASSERT_TRUE(ended.has_value()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(ended->ok()) << c.name << ": " << ended->error().display();
      EXPECT_EQ(voice_call::copy(*view_).status, c.status) << c.name;
    } else {
      ASSERT_FALSE(ended->ok()) << c.name;
      EXPECT_EQ(ended->error().display(), c.error) << c.name;
    }
    EXPECT_FALSE(voice_call::copy(*view_).status == "Ended" && !c.error.empty()) << c.name;
    EXPECT_EQ(count("/v2/poll"), 1) << c.name << ": the first poll follows the call at once";
    EXPECT_EQ(count("/v2/hangup"), 1) << c.name << ": a known call is hung up at its end";
  }
}

// A ringing call with a null answer goes on; polls that fail are ignored until 12 s have
// passed since the last good one.
TEST_F(SessionRules, SignalingLossEndsTheCallAfter12Seconds) {
  std::thread mover;
  const auto began = std::chrono::steady_clock::now();
  auto ended = call([&](const std::string& route, int poll) -> hl::Result<Value> {
    if (route != "/v2/poll") return Value::object();
    if (poll == 1) {
      // Polls from the second on fail; the clock moves 11 s, then 12 s on.
      mover = std::thread([this] {
        std::this_thread::sleep_for(1500ms);
        offset_ms_ += 11000;
        std::this_thread::sleep_for(2000ms);
        offset_ms_ += 1000;
      });
      return entry({{"state", "ringing"}, {"answer", nullptr}});
    }
    return hl::Error::other("offline");
  });
  mover.join();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), "Signaling disconnected: offline");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3400ms) << "a failure 11 s after the last good poll was ignored";
  EXPECT_GE(count("/v2/poll"), 4);
}

TEST_F(SessionRules, NoAudio65SecondsIntoTheCallTimesOut) {
  // The peer never comes: no engine ever runs.
  auto ended = call([&](const std::string& route, int poll) -> hl::Result<Value> {
    if (route != "/v2/poll") return Value::object();
    if (poll == 2) offset_ms_ += 66000;
    return entry({{"state", "connecting"}, {"answer", nullptr}});
  });
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), "Call connection timed out");
}

// A far seat of flesh: a second peer connection in this process answers the offer that
// "/v2/call" carries, and its receiver collects what our seat sends. The answer comes in
// the same poll reply as "connected"; "/v2/connected" goes out once, after the engine runs;
// a call started muted sends silence from its first frame.
TEST_F(SessionRules, AnswerWithConnectedThenConnectedOnceAndMutedFromTheStart) {
  // A microphone that delivers as a device does: the session's sine source comes in blocks
  // of two seconds, of which the capture queue keeps only 8 frames.
  audio_test::ToneMic mic(440.0, 0.5f);
  ASSERT_TRUE(mic.ready() && mic.live());
  devices_.input = {mic.source, "Microphone"};
  for (const bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "started muted" : "not muted");
    routes_.clear();
    statuses_.clear();
    polls_ = 0;
    loopback_pair::Side far;
    ASSERT_TRUE(far.build());
    std::string answer;
    place_ = [&far, &answer](Value offer) -> hl::rt::Task<hl::Status> {
      HL_CO_TRY_ASSIGN(auto remote, hl::rtc::parse_description_json(hl::json::compact(offer)));
      HL_CO_TRY(far.pc->set_remote_description(std::move(remote)));
      HL_CO_TRY_ASSIGN(auto local, far.pc->create_answer());
      HL_CO_TRY(far.pc->set_local_description(std::move(local)));
      HL_CO_TRY_ASSIGN(answer, co_await loopback_pair::complete_description(far));
      co_return hl::Status{};
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto listening = runtime_->spawn([](loopback_pair::Side& far, std::shared_ptr<std::atomic<bool>> done)
                                         -> hl::rt::Task<void> {
      // The far seat talks too, as a person would.
      loopback_pair::start_sender(far, live_audio::track_writer(far.track));
      auto feeding = hl::rt::spawn(loopback_pair::feed(std::move(far.capture.first), far.control, 660, 400, 20ms, {}));
      auto track = co_await hl::rt::timeout(20s, far.signals.tracks.receive());
      if (!track || !*track) co_return;
      far.tasks.push(hl::rt::spawn(live_audio::receiver_task(
          {live_audio::track_reader(std::move(**track)), far.playback.first, far.errors.first, far.counts})));
      co_await loopback_pair::drain(far.playback.second, far.heard, done);
      feeding.abort();
    }(far, done));

    std::atomic<int> connected_at{0};
    auto ended = call(
        [&](const std::string& route, int poll) -> hl::Result<Value> {
          if (route == "/v2/connected") {
            connected_at = polls_;
            return Value::object();
          }
          if (route != "/v2/poll") return Value::object();
          // Some 3.6 s of audio after "/v2/connected", then the far seat hangs up.
          const bool over = (connected_at > 0 && poll > connected_at + 6) || poll > 60;
          if (over) return entry({{"state", "ended"}, {"reason", "callee_hung_up"}, {"answer", answer}});
          return entry({{"state", "connected"}, {"answer", answer}});
        },
        60s, muted);
    done->store(true);
    ASSERT_TRUE(listening.wait_for(10s).has_value());
    runtime_->block_on(far.pc->close());
    place_ = nullptr;

    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->ok()) << ended->error().display();
    EXPECT_EQ(voice_call::copy(*view_).status, "ended: callee_hung_up");
    const auto all = routes();
    const auto shown = statuses();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "/v2/call");
    EXPECT_EQ(all[1], "/v2/poll");
    EXPECT_EQ(shown[2], "Connected") << "the answer and \"connected\" of the first poll both took effect in it";
    EXPECT_EQ(count("/v2/connected"), 1);
    EXPECT_GT(connected_at.load(), 0) << "the audio engine never ran";
    EXPECT_EQ(count("/v2/hangup"), 1);

    // What the far seat heard: the microphone's tone, or only silence when muted.
    ASSERT_GE(far.heard.size(), 48000u) << "not even a second of the call's audio arrived";

    double energy = 0, peak = 0;
    for (float x : far.heard) {
      energy += double(x) * x;
      peak = std::max(peak, double(std::abs(x)));
    }
    const double rms = std::sqrt(energy / double(far.heard.size()));
    if (muted) {
      EXPECT_LT(peak, 1e-3) << "a muted call sent sound";
    } else {
      EXPECT_GT(rms, 0.05);
    }
  }
}

// A STUN server that never answers keeps gathering going for seconds; the session's own
// clock passing 15 s ends the call before anything is sent.
TEST_F(SessionRules, GatheringThatOutlasts15SecondsEndsTheCall) {
  // Silent on an address the ICE agent gathers from: the first other interface's, or
  // loopback on a machine that has nothing else.
  std::vector<std::uint32_t> addresses;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    addresses.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  if (addresses.empty())
    for (std::uint32_t last = 240; last < 255; ++last) addresses.push_back((127u << 24) | last);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Another run of this test may hold the port for a moment.
  std::string host;
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       host.empty() && std::chrono::steady_clock::now() < until;) {
    for (std::uint32_t address : addresses) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(19302);
      a.sin_addr.s_addr = htonl(address);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      char text[INET_ADDRSTRLEN];
      host = ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
      break;
    }
    if (host.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(host.empty()) << "no silent STUN address could be bound";
  env_.set("HEARTHLINE_STUN_HOST", host);

  // The clock jumps 15 s at a time until the call ends, so one jump falls into gathering
  // however long the start takes.
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop) {
      std::this_thread::sleep_for(200ms);
      offset_ms_ += 15000;
    }
  });
  auto ended = call([](const std::string&, int) -> hl::Result<Value> { return Value::object(); });
  stop = true;
  mover.join();
  ::close(fd);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().display(), "Network candidate gathering timed out");
  EXPECT_TRUE(routes().empty()) << "no call is placed, so none is hung up";
}

}  // namespace
