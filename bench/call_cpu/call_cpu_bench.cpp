// CPU per side of a call, real audio engine included: two call-driver processes paired
// through hearthline-signal on loopback, each with a tone on its microphone and its own
// headphones on the private sound server. Each run measures, one after the other,
//   - the floor: the bare UDP loop (one thread per peer, Opus and a datagram every 20 ms),
//   - the call session's fixed 10 ms pass alone, on a runtime like the call thread's (on a
//     machine where every wake-up is dear, that cadence by itself is a large part of the
//     call thread's use),
//   - our call: each driver process whole, and by thread: the audio engine's two threads,
//     the driver's own output loop (test scaffolding), and the rest (the call thread and
//     its runtime: signalling, transport and media),
//   - a Chromium call between two browser instances, one page and one peer connection
//     each, on the same kind of devices with audio processing off: each browser's whole
//     process tree.
// After each call, each side's tone is checked in the other side's headphones.
//   scripts/session build/main/bench/call_cpu/bench_call_cpu [--seconds N] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bench/calls/bare_loop.hpp"
#include "bench/common/measures.hpp"
#include "bench/common/seats.hpp"
#include "calls/call_session.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "tests/audio/pulse_fixture.hpp"
#include "tests/platform/rtc/chromium.hpp"

namespace {

using namespace std::chrono_literals;
using bench_measures::Figures;

int g_seconds = 60, g_runs = 3;
constexpr int kFloorSeconds = 20;
constexpr auto kSettle = 3s;
constexpr double kToneA = 440, kToneB = 880;

// Each browser's page, with the harness's signalling steps.
const char* const kPage = R"JS(
window.hl = {
  async setup() {
    const off = {echoCancellation: false, noiseSuppression: false, autoGainControl: false};
    window.mic = await navigator.mediaDevices.getUserMedia({audio: off});
    window.pc = new RTCPeerConnection({iceServers: []});
    for (const t of mic.getAudioTracks()) pc.addTrack(t, mic);
    pc.ontrack = e => {
      window.player = new Audio();
      player.srcObject = e.streams[0] || new MediaStream([e.track]);
      player.play();
    };
    return mic.getAudioTracks()[0].getSettings();
  },
  async packets() {
    const n = {sent: 0, received: 0};
    (await pc.getStats()).forEach(s => {
      if (s.type === 'outbound-rtp' && s.kind === 'audio') n.sent = s.packetsSent;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') n.received = s.packetsReceived;
    });
    return n;
  },
};
)JS";

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

double percent(double cpu_seconds, double wall_seconds) { return 100 * cpu_seconds / wall_seconds; }

// Whether each side hears the other's tone in its headphones.
bool tones_cross(const std::string& ears_a, const std::string& ears_b) {
  auto session = hl::audio::Session::connect();
  if (!session) return false;
  const bool a = audio_test::dominant(audio_test::record(*session, ears_a + ".monitor", 600ms), kToneB);
  const bool b = audio_test::dominant(audio_test::record(*session, ears_b + ".monitor", 600ms), kToneA);
  if (!a || !b) std::printf("  tone missing: A hears B %s, B hears A %s\n", a ? "yes" : "no", b ? "yes" : "no");
  return a && b;
}

// What the call session's fixed 10 ms pass costs by itself: a runtime like the call
// thread's (one worker per processor) whose one task only sleeps 10 ms at a time.
double in_call_pass_percent(int seconds) {
  const auto others = bench_measures::thread_times(getpid());  // the tone sources' threads among them
  auto runtime = hl::rt::Runtime::create();
  if (!runtime) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const auto from = std::chrono::steady_clock::now();
  auto loop = (*runtime)->spawn([](std::chrono::steady_clock::time_point end) -> hl::rt::Task<void> {
    while (std::chrono::steady_clock::now() < end) co_await hl::rt::sleep(voice_call::kSessionPass);
  }(until));
  if (!loop.wait_for(std::chrono::seconds(seconds + 5))) return -1;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  double workers = 0;
  for (const auto& [tid, t] : bench_measures::thread_times(getpid()))
    if (!others.contains(tid)) workers += t.seconds;
  return percent(workers, wall);
}

// One driver's CPU over the measured time, split by thread.
struct SideUse {
  double whole = 0, engine = 0, driver = 0, rest = 0;
  int rest_threads = 0;
  std::vector<std::pair<std::string, double>> busiest;  // the rest's threads, busiest first
};

SideUse side_use(pid_t pid, double whole_before, const std::map<pid_t, bench_measures::ThreadTime>& before,
                 double wall) {
  SideUse use;
  use.whole = percent(bench_measures::process_cpu_seconds(pid) - whole_before, wall);
  for (const auto& [tid, t] : bench_measures::thread_times(pid)) {
    auto it = before.find(tid);
    const double p = percent(t.seconds - (it == before.end() ? 0 : it->second.seconds), wall);
    if (t.name == "hl-call-audio" || t.name == "hl-audio-loop") use.engine += p;
    else if (tid == pid) use.driver += p;
    else {
      use.rest += p;
      ++use.rest_threads;
      use.busiest.emplace_back(std::to_string(tid) + " (" + t.waits_in + ")", p);
    }
  }
  std::sort(use.busiest.begin(), use.busiest.end(), [](auto& x, auto& y) { return x.second > y.second; });
  use.busiest.resize(std::min<std::size_t>(use.busiest.size(), 4));
  return use;
}

class CallCpu : public bench_seats::PairedDrivers {
 protected:
  // Our call: the two sides' use, averaged over both.
  SideUse ours(const std::string& ears_a, const std::string& ears_b) {
    connect();
    if (HasFatalFailure()) return {};
    std::this_thread::sleep_for(kSettle);
    const pid_t pids[2] = {caller->pid(), callee->pid()};
    double whole[2];
    std::map<pid_t, bench_measures::ThreadTime> threads[2];
    for (int i = 0; i < 2; ++i) {
      whole[i] = bench_measures::process_cpu_seconds(pids[i]);
      threads[i] = bench_measures::thread_times(pids[i]);
    }
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    SideUse sum;
    for (int i = 0; i < 2; ++i) {
      SideUse u = side_use(pids[i], whole[i], threads[i], wall);
      std::printf("  ours %s: whole %.2f%%, audio engine %.2f%%, driver output loop %.2f%%, call thread and runtime "
                  "%.2f%% (%d threads; busiest:",
                  i ? "callee" : "caller", u.whole, u.engine, u.driver, u.rest, u.rest_threads);
      for (auto& [name, p] : u.busiest) std::printf(" %s %.2f%%", name.c_str(), p);
      std::printf(")\n");
      sum.whole += u.whole / 2;
      sum.engine += u.engine / 2;
      sum.driver += u.driver / 2;
      sum.rest += u.rest / 2;
    }
    EXPECT_TRUE(tones_cross(ears_a, ears_b)) << "our call carried no tone";
    hang_up();
    std::this_thread::sleep_for(1500ms);  // both seats back to their idle polls
    return sum;
  }

  // A Chromium call: the two browsers' process trees, averaged over both.
  double chromium() {
    audio_test::ToneMic mic_a(kToneA), mic_b(kToneB);
    audio_test::NullSink ears_a("headphones"), ears_b("headphones");
    const auto page = std::filesystem::path(server_.data_dir()) / "call.html";
    std::ofstream(page) << "<!doctype html><script>" << kPage << rtc_test::kSignallingScript << "</script>";
    std::unique_ptr<rtc_test::Chromium> browsers[2];
    for (int i = 0; i < 2; ++i) {
      rtc_test::Chromium::Options options;
      options.fake_devices = false;
      options.environment = {{"PULSE_SOURCE", i ? mic_b.source : mic_a.source},
                             {"PULSE_SINK", i ? ears_b.name : ears_a.name}};
      options.url = "file://" + page.string();
      auto started = rtc_test::Chromium::start(20s, options);
      EXPECT_TRUE(started) << started.error().display();
      if (!started) return -1;
      browsers[i] = std::move(*started);
      for (int k = 0; k < 100 && browsers[i]->evaluate("typeof hl", 2s).value_or("") != "object"; ++k)
        std::this_thread::sleep_for(50ms);
      auto set = browsers[i]->evaluate("hl.setup()", 10s);
      EXPECT_TRUE(set) << set.error().display() << "\n" << browsers[i]->log();
      if (!set) return -1;
    }
    auto offer = browsers[0]->evaluate("hl.offer()", 15s);
    EXPECT_TRUE(offer) << offer.error().display();
    if (!offer) return -1;
    auto answer = browsers[1]->evaluate("hl.answer(" + quoted(offer->get<std::string>()) + ")", 15s);
    EXPECT_TRUE(answer) << answer.error().display();
    if (!answer) return -1;
    auto accepted = browsers[0]->evaluate("hl.accept(" + quoted(answer->get<std::string>()) + ")", 10s);
    EXPECT_TRUE(accepted) << accepted.error().display();
    for (auto& b : browsers) {
      auto state = b->evaluate("hl.connected(10000)", 12s);
      EXPECT_TRUE(state && *state == "connected") << (state ? state->dump() : state.error().display());
      if (!state || *state != "connected") return -1;
    }
    std::this_thread::sleep_for(kSettle);
    std::map<pid_t, double> before[2];
    for (int i = 0; i < 2; ++i) before[i] = bench_measures::tree_cpu(browsers[i]->pid());
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    double sum = 0;
    for (int i = 0; i < 2; ++i) {
      const auto after = bench_measures::tree_cpu(browsers[i]->pid());
      const double p = percent(bench_measures::tree_cpu_between(before[i], after), wall);
      auto packets = browsers[i]->evaluate("hl.packets()", 5s);
      std::printf("  chromium %s: %zu processes, %.2f%%; RTP %s\n", i ? "B" : "A", after.size(), p,
                  packets ? packets->dump().c_str() : packets.error().display().c_str());
      sum += p / 2;
    }
    EXPECT_TRUE(tones_cross(ears_a.name, ears_b.name)) << "the Chromium call carried no tone";
    return sum;
  }
};

TEST_F(CallCpu, OursAgainstTheFloorAndChromium) {
  audio_test::ToneMic mic_a(kToneA), mic_b(kToneB);
  audio_test::NullSink ears_a("headphones"), ears_b("headphones");
  ASSERT_NO_FATAL_FAILURE(start_drivers(mic_a.source, ears_a.name, mic_b.source, ears_b.name));
  Figures media_ratio, pass_ratio, side_ratio, program_ratio;
  for (int run = 1; run <= g_runs; ++run) {
    std::printf("run %d of %d, %d s per call\n", run, g_runs, g_seconds);
    const double floor = bare_loop::percent_per_peer(kFloorSeconds);
    ASSERT_GT(floor, 0) << "the bare UDP loop did not run";
    std::printf("  floor: bare UDP loop %.2f%% per peer\n", floor);
    const double pass = in_call_pass_percent(kFloorSeconds);
    ASSERT_GT(pass, 0) << "the 10 ms pass loop did not run";
    std::printf("  the call session's 10 ms pass alone: %.2f%%\n", pass);
    const SideUse our = ours(ears_a.name, ears_b.name);
    ASSERT_FALSE(HasFatalFailure());
    const double theirs = chromium();
    ASSERT_GT(theirs, 0) << "the Chromium call did not run";
    media_ratio.add(our.rest / floor);
    pass_ratio.add((our.rest - pass) / floor);
    side_ratio.add(our.whole / theirs);
    program_ratio.add((our.whole - our.driver) / theirs);
    std::printf("RUN %d per side: ours whole %.2f%% (audio engine %.2f%%, call thread and runtime %.2f%%, driver %.2f%%), "
                "floor %.2f%%, chromium %.2f%%; call thread and runtime / floor = %.2f (goal <= 1.5), "
                "without the 10 ms pass %.2f; ours whole / chromium = %.2f, without the driver's loop %.2f "
                "(goal <= 0.25)\n",
                run, our.whole, our.engine, our.rest, our.driver, floor, theirs, our.rest / floor,
                (our.rest - pass) / floor, our.whole / theirs, (our.whole - our.driver) / theirs);
  }
  std::printf("RESULT call thread and runtime / floor: %s\n", media_ratio.text("", 2).c_str());
  std::printf("RESULT call thread and runtime without the 10 ms pass / floor: %s\n", pass_ratio.text("", 2).c_str());
  std::printf("RESULT ours whole / chromium: %s\n", side_ratio.text("", 2).c_str());
  std::printf("RESULT ours without the driver's loop / chromium: %s\n", program_ratio.text("", 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also into a file
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::max(10, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) g_runs = std::max(1, std::atoi(argv[i + 1]));
  }
  return RUN_ALL_TESTS();
}
