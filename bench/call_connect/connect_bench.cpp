// From the caller's "call" command to "Connected" on both seats, each seat a call-driver
// process with its own data folder and sound devices, against hearthline-signal on
// loopback. The callee answers as soon as it rings. Prints every call and the median with
// the spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/integration/call_driver_client.hpp"
#include "tests/integration/two_seats.hpp"

namespace {

using namespace std::chrono_literals;
using call_driver::Driver;
using hl::json::Value;
using Ms = std::chrono::duration<double, std::milli>;

int g_calls = 9;

class ConnectBench : public two_seats::TwoSeats {
 protected:
  std::shared_ptr<const voice_identity::Identity> prepare(const std::string& seat) {
    become(seat);
    auto prepared = voice_identity::Identity::prepare();
    EXPECT_TRUE(prepared.ok()) << prepared.error().display();
    return prepared.ok() ? std::make_shared<const voice_identity::Identity>(std::move(*prepared)) : nullptr;
  }
};

TEST_F(ConnectBench, CallCommandToConnected) {
  auto rt = hl::rt::Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  auto a = prepare("A"), b = prepare("B");
  ASSERT_TRUE(a && b);
  Value create = {{"code", ""}, {"name", "Seat A"}, {"peer", ""}, {"preserve_pending", true}};
  auto created = (*rt)->block_on(a->request(signal_routes::pair("create"), create));
  ASSERT_TRUE(created.ok()) << created.error().display();
  Value accept = {{"code", (*created)["code"]}, {"name", "Seat B"}, {"peer", a->installation_id()},
                  {"preserve_pending", true}};
  ASSERT_TRUE((*rt)->block_on(b->request(signal_routes::pair("accept"), accept)).ok());

  audio_test::ToneMic mic_a(440), mic_b(880);
  audio_test::NullSink ears_a("headphones"), ears_b("headphones");
  auto start = [&](const std::string& seat, audio_test::ToneMic& mic, audio_test::NullSink& ears) {
    std::map<std::string, std::string> env(settings_.begin(), settings_.end());
    env["LOCALAPPDATA"] = folder(seat).string();
    return std::make_unique<Driver>(env, mic.source, ears.name);
  };
  auto caller = start("A", mic_a, ears_a);
  auto callee = start("B", mic_b, ears_b);
  for (Driver* d : {caller.get(), callee.get()})
    ASSERT_FALSE(d->wait_for([](const Value& v) { return v["ready"] == true && v["online"] == true; }, 20s).is_null());

  std::vector<double> caller_ms, callee_ms;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> phase(0, 599);
  for (int i = 0; i < g_calls; ++i) {
    caller->forget_history();
    callee->forget_history();
    const auto asked = std::chrono::steady_clock::now();
    caller->send("call " + b->installation_id());
    auto since = [&] { return Ms(std::chrono::steady_clock::now() - asked).count(); };
    ASSERT_FALSE(caller->wait_status("Ringing", 20s).is_null());
    const double ringing = since();
    ASSERT_FALSE(callee->wait_for([](const Value& v) { return v["incoming"] == true; }, 20s).is_null());
    const double rang = since();
    callee->send("answer");
    ASSERT_FALSE(caller->wait_status("Connecting", 20s).is_null());
    const double answered = since();
    std::printf("call %d: caller Ringing %.0f ms, callee rings %.0f ms, caller Connecting %.0f ms\n", i + 1,
                ringing, rang, answered);
    // Each seat's time is when its own line was read, whichever seat gets there first.
    const auto callee_seen = callee->status_read_at("Connected", 40s);
    ASSERT_TRUE(callee_seen) << callee->last().dump();
    const auto caller_seen = caller->status_read_at("Connected", 40s);
    ASSERT_TRUE(caller_seen) << caller->last().dump();
    const double caller_at = Ms(*caller_seen - asked).count();
    const double callee_at = Ms(*callee_seen - asked).count();
    caller_ms.push_back(caller_at);
    callee_ms.push_back(callee_at);
    std::printf("call %d: caller Connected after %.0f ms, callee after %.0f ms\n", i + 1, caller_at, callee_at);
    caller->send("hangup");
    ASSERT_FALSE(caller->wait_status("Ended", 10s).is_null());
    ASSERT_FALSE(callee->wait_status("ended: caller_hung_up", 10s).is_null());
    // Both seats back to their idle polls, and the next call at a new point of their
    // 600 ms poll cycles, so that the figures cover every phase rather than one.
    std::this_thread::sleep_for(1500ms + std::chrono::milliseconds(phase(random)));
  }
  for (auto* figures : {&caller_ms, &callee_ms}) {
    std::sort(figures->begin(), figures->end());
    const auto& f = *figures;
    std::printf("%s: median %.0f ms, min %.0f, max %.0f, over %zu calls\n",
                figures == &caller_ms ? "caller" : "callee", f[f.size() / 2], f.front(), f.back(), f.size());
  }
  caller->send("quit");
  callee->send("quit");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--calls") == 0) g_calls = std::max(3, std::atoi(argv[i + 1]));
  return RUN_ALL_TESTS();
}
