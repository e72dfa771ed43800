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

#include "bench/common/seats.hpp"
#include "tests/audio/pulse_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using hl::json::Value;
using Ms = std::chrono::duration<double, std::milli>;

int g_calls = 9;

class ConnectBench : public bench_seats::PairedDrivers {};

TEST_F(ConnectBench, CallCommandToConnected) {
  audio_test::ToneMic mic_a(440), mic_b(880);
  audio_test::NullSink ears_a("headphones"), ears_b("headphones");
  ASSERT_NO_FATAL_FAILURE(start_drivers(mic_a.source, ears_a.name, mic_b.source, ears_b.name));
  std::vector<double> caller_ms, callee_ms;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> phase(0, 599);
  for (int i = 0; i < g_calls; ++i) {
    caller->forget_history();
    callee->forget_history();
    const auto asked = std::chrono::steady_clock::now();
    caller->send("call " + callee_id);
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
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--calls") == 0) g_calls = std::max(3, std::atoi(argv[i + 1]));
  return RUN_ALL_TESTS();
}
