// Mouth to ear: a click train on the caller's microphone timed where the callee's
// headphones play it, through the private sound server. First a call between two
// call-driver processes paired through hearthline-signal on loopback, then, on the very
// same microphone and headphones, a Chromium page whose two peer connections call each
// other (capture and playback on the sound server, audio processing off); the two take
// turns, a call each at a time. A call's delay is set when its playback starts, so that
// its clicks vary little and calls vary more: prints each call, every click's median with
// its spread, the spread of the calls' medians, and the ratio.
//   scripts/session build/main/bench/mouth_to_ear/bench_mouth_to_ear [--calls N] [--clicks N per call]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "bench/common/clicks.hpp"
#include "bench/common/measures.hpp"
#include "bench/common/seats.hpp"
#include "tests/platform/rtc/chromium.hpp"

namespace {

using namespace std::chrono_literals;
using bench_clicks::ClickMic;
using bench_clicks::Ear;
using bench_measures::Figures;

int g_clicks = 20, g_calls = 3;  // clicks per call
// Longer than any delay measured, so that clicks pair up; 7 ms past a multiple of the
// 20 ms frame, so that 20 clicks fall on every millisecond of a frame.
constexpr auto kEvery = 807ms;
constexpr auto kSettle = 3s;    // after the call starts, before clicking

// One peer connection sends the microphone to the other, which plays it on the default
// sink: both devices come from PULSE_SOURCE and PULSE_SINK of the browser.
const char* const kPage = R"HTML(<!doctype html><script>
window.hl = {
  async loop() {
    const off = {echoCancellation: false, noiseSuppression: false, autoGainControl: false};
    const mic = await navigator.mediaDevices.getUserMedia({audio: off});
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    a.onicecandidate = e => { if (e.candidate) b.addIceCandidate(e.candidate); };
    b.onicecandidate = e => { if (e.candidate) a.addIceCandidate(e.candidate); };
    b.ontrack = e => {
      window.player = new Audio();
      player.srcObject = e.streams[0] || new MediaStream([e.track]);
      player.play();
    };
    for (const t of mic.getAudioTracks()) a.addTrack(t, mic);
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    window.pcs = [a, b];
    const end = Date.now() + 10000;
    while (b.connectionState !== 'connected' && Date.now() < end) await new Promise(r => setTimeout(r, 20));
    return {state: b.connectionState, microphone: mic.getAudioTracks()[0].label,
            settings: mic.getAudioTracks()[0].getSettings()};
  },
  async received() {
    let n = 0, delay = 0, emitted = 0;
    (await pcs[1].getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        n = s.packetsReceived; delay = s.jitterBufferDelay; emitted = s.jitterBufferEmittedCount;
      }
    });
    return {packets: n, jitter_buffer_ms: emitted ? 1000 * delay / emitted : -1};
  },
};
</script>)HTML";

// The index the server gives a device (`kind` "sinks" or "sources") named `name`.
std::string device_index(const std::string& kind, const std::string& name) {
  const std::string list = audio_test::shell("pactl list short " + kind);
  const auto at = list.find("\t" + name + "\t");
  if (at == std::string::npos) return "?";
  const auto start = list.rfind('\n', at);
  return list.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
}

// "Buffer Latency" of each stream on a device, as the server reports it: the part of the
// path held in the stream's buffer on the server (`kind` "sink-inputs" or "source-outputs").
std::string buffer_latencies(const std::string& kind, const std::string& device_key, const std::string& index) {
  const std::string list = audio_test::shell("pactl list " + kind);
  std::string out;
  std::size_t at = 0;
  while ((at = list.find("\t" + device_key + ": " + index + "\n", at)) != std::string::npos) {
    const auto b = list.find("Buffer Latency: ", at);
    if (b == std::string::npos) break;
    const auto e = list.find(" usec", b);
    out += (out.empty() ? "" : ", ") + std::to_string(std::stol(list.substr(b + 16, e - b - 16)) / 1000) + " ms";
    at = e;
  }
  return out.empty() ? "none" : out;
}

class MouthToEar : public bench_seats::PairedDrivers {
 protected:
  // Clicks for the set count, then the delay of each one heard.
  Figures measure(ClickMic& mic, Ear& mouth, Ear& ear, const std::string& headphones) {
    std::this_thread::sleep_for(kSettle);
    mouth.forget();
    ear.forget();
    mic.clicking(true);
    std::this_thread::sleep_for(kEvery * g_clicks / 2);
    std::printf("  server buffers: microphone streams %s; headphone streams %s\n",
                buffer_latencies("source-outputs", "Source", device_index("sources", mic.source)).c_str(),
                buffer_latencies("sink-inputs", "Sink", device_index("sinks", headphones)).c_str());
    std::this_thread::sleep_for(kEvery * (g_clicks - g_clicks / 2));
    mic.clicking(false);
    std::this_thread::sleep_for(kEvery);
    Figures f;
    std::printf("  each click, in order:");
    for (double d : bench_clicks::delays_ms(mouth.clicks(), ear.clicks(), kEvery)) {
      f.add(d);
      std::printf(" %.0f", d);
    }
    std::printf("\n");
    Figures peaks;
    for (float p : ear.peaks()) peaks.add(p);
    std::printf("  clicks at the microphone %zu, heard %zu, paired %zu, peak heard %.2f (sent %.2f)\n",
                mouth.clicks().size(), ear.clicks().size(), f.values.size(), peaks.median(), bench_clicks::kClick);
    return f;
  }
};

TEST_F(MouthToEar, OursAndChromiumOnTheSameDevices) {
  ClickMic mic(kEvery), quiet(kEvery);
  audio_test::NullSink caller_ears("headphones"), callee_ears("headphones");
  ASSERT_TRUE(mic.ready() && quiet.ready() && caller_ears.module.loaded() && callee_ears.module.loaded());
  Ear mouth(mic.monitor()), ear(callee_ears.name + ".monitor");
  ASSERT_NO_FATAL_FAILURE(start_drivers(mic.source, caller_ears.name, quiet.source, callee_ears.name));
  const auto page = std::filesystem::path(server_.data_dir()) / "loop.html";
  std::ofstream(page) << kPage;

  // Calls alternate between the two, so that a change in the machine's load falls on both.
  Figures ours, chromium, ours_calls, chromium_calls;
  for (int call = 1; call <= g_calls; ++call) {
    ASSERT_NO_FATAL_FAILURE(connect());
    std::printf("ours, call %d: connected, clicking %d times every %lld ms\n", call, g_clicks,
                (long long)kEvery.count());
    const Figures one = measure(mic, mouth, ear, callee_ears.name);
    ASSERT_NO_FATAL_FAILURE(hang_up());
    std::printf("ours, call %d: mouth to ear %s\n", call, one.text(" ms").c_str());
    for (double v : one.values) ours.add(v);
    if (!one.empty()) ours_calls.add(one.median());
    std::this_thread::sleep_for(1500ms);  // both seats back to their idle polls

    rtc_test::Chromium::Options options;
    options.fake_devices = false;
    options.environment = {{"PULSE_SOURCE", mic.source}, {"PULSE_SINK", callee_ears.name}};
    options.url = "file://" + page.string();
    auto started = rtc_test::Chromium::start(20s, options);
    ASSERT_TRUE(started) << started.error().display();
    auto& browser = **started;
    for (int i = 0; i < 100 && browser.evaluate("typeof hl", 2s).value_or("") != "object"; ++i)
      std::this_thread::sleep_for(50ms);
    auto looped = browser.evaluate("hl.loop()", 20s);
    ASSERT_TRUE(looped) << looped.error().display() << "\n" << browser.log();
    ASSERT_EQ((*looped)["state"], "connected") << looped->dump();
    std::printf("chromium, call %d: connected, microphone \"%s\", %s\n", call,
                (*looped)["microphone"].get<std::string>().c_str(), (*looped)["settings"].dump().c_str());
    const Figures theirs = measure(mic, mouth, ear, callee_ears.name);
    auto received = browser.evaluate("hl.received()", 5s);
    std::printf("chromium, call %d: mouth to ear %s; %s\n", call, theirs.text(" ms").c_str(),
                received ? received->dump().c_str() : "");
    for (double v : theirs.values) chromium.add(v);
    if (!theirs.empty()) chromium_calls.add(theirs.median());
    ASSERT_FALSE(mouth.failed() || ear.failed());
  }
  ASSERT_FALSE(ours.empty() || chromium.empty()) << "no clicks heard on one side";
  std::printf("RESULT ours, every click:     %s\n", ours.text(" ms").c_str());
  std::printf("RESULT chromium, every click: %s\n", chromium.text(" ms").c_str());
  std::printf("RESULT ours, calls' medians:     %s\n", ours_calls.text(" ms").c_str());
  std::printf("RESULT chromium, calls' medians: %s\n", chromium_calls.text(" ms").c_str());
  std::printf("RESULT mouth_to_ear_ms ours=%.1f chromium=%.1f ratio=%.2f (goal: ours < 90 ms and ratio < 0.50)\n",
              ours.median(), chromium.median(), ours.median() / chromium.median());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also into a file
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--clicks") == 0) g_clicks = std::max(20, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--calls") == 0) g_calls = std::max(1, std::atoi(argv[i + 1]));
  }
  return RUN_ALL_TESTS();
}
