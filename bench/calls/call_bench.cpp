// Call benchmark on loopback: time from creating the offer to the connected state, time
// from a frame's capture to its RTP write, and the CPU time a call costs both peers.
//   bench_calls [--seconds N] [--connects N] [--threads N]
// The runtime has one worker per processor, as the call thread's runtime does, unless
// --threads says otherwise.
// Starts its own STUN responder on 127.0.0.1:19302 when the port is free.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "bench/calls/bare_loop.hpp"
#include "bench/calls/loopback_pair.hpp"
#include "calls/opus_codec.hpp"
#include "server/signal_stun.hpp"

namespace {

using loopback_pair::Clock;
using loopback_pair::Side;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void close(hl::rt::Runtime& runtime, Side& a, Side& b) {
  a.control->stop();
  b.control->stop();
  { auto released = std::move(a.tasks); }
  { auto released = std::move(b.tasks); }
  runtime.block_on(a.pc->close());
  runtime.block_on(b.pc->close());
}

// Capture instants by RTP timestamp, and the delay to each packet's write.
struct WriteDelays {
  std::mutex mutex;
  std::map<std::uint32_t, Clock::time_point> captured;
  std::vector<double> delays_ms;

  live_audio::RtpWrite measure(live_audio::RtpWrite inner) {
    return [this, inner](std::vector<std::uint8_t> packet,
                         live_audio::SendClaimPtr claim) -> hl::rt::Task<hl::Status> {
      const auto now = Clock::now();
      if (packet.size() >= 8) {
        const std::uint32_t ts = std::uint32_t{packet[4]} << 24 | std::uint32_t{packet[5]} << 16 |
                                 std::uint32_t{packet[6]} << 8 | packet[7];
        std::lock_guard lock(mutex);
        if (auto it = captured.find(ts); it != captured.end()) {
          delays_ms.push_back(ms(now - it->second));
          captured.erase(it);
        }
      }
      co_return co_await inner(std::move(packet), std::move(claim));
    };
  }
};

// CPU share of one peer's codec work alone at the call's fixed settings: one encode and one
// decode per frame, either back to back (`interval` zero) or one frame per `interval` with
// the thread asleep in between, as in a call. Waking every 20 ms finds caches and clocks
// cold, which makes the same work dearer than in a tight loop.
double codec_percent_per_peer(int frames, std::chrono::milliseconds interval) {
  auto encoder = opus_codec::Encoder::create();
  auto decoder = opus_codec::Decoder::create();
  if (!encoder || !decoder) return -1;
  const auto made = bare_loop::tone_frames();
  std::vector<std::uint8_t> packet(4000);
  std::vector<float> decoded(5760);
  double cpu = 0;
  auto next = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const double before = bare_loop::thread_cpu_seconds();
    auto n = encoder->encode(made[std::size_t(i) % made.size()], packet);
    if (!n) return -1;
    if (!decoder->decode(std::span(packet.data(), *n), decoded)) return -1;
    cpu += bare_loop::thread_cpu_seconds() - before;
    if (interval.count() > 0) std::this_thread::sleep_until(next += interval);
  }
  return 100 * cpu / (frames * 0.020);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, connects = 5, threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--connects")) connects = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--threads")) threads = std::max(0, std::atoi(argv[i + 1]));
  }
  setenv("HEARTHLINE_STUN_HOST", "127.0.0.1", 1);
  auto stun = signal_stun::Responder::start("127.0.0.1", 19302);
  std::printf("STUN_RESPONDER=%s\n", stun ? "127.0.0.1:19302" : "unavailable (port taken)");
  auto created = hl::rt::Runtime::create(static_cast<unsigned>(threads));
  if (!created) return 1;
  auto& runtime = **created;
  std::printf("RUNTIME_WORKERS=%u\n", runtime.threads());

  std::vector<double> connect_ms;
  for (int i = 0; i < connects; ++i) {
    Side a, b;
    if (auto s = loopback_pair::build_on(runtime, a, b); !s)
      return std::fprintf(stderr, "%s\n", s.error().display().c_str()), 1;
    const auto start = Clock::now();
    auto status = runtime.block_on(loopback_pair::negotiate(a, b));
    if (!status) return std::fprintf(stderr, "%s\n", status.error().display().c_str()), 1;
    connect_ms.push_back(ms(Clock::now() - start));
    close(runtime, a, b);
  }
  std::printf("OFFER_TO_CONNECTED_MS median=%.1f min=%.1f max=%.1f runs=%d\n",
              percentile(connect_ms, 0.5), percentile(connect_ms, 0), percentile(connect_ms, 1),
              connects);

  Side a, b;
  if (!loopback_pair::build_on(runtime, a, b)) return 1;
  if (!runtime.block_on(loopback_pair::negotiate(a, b))) return 1;
  // The connection alone, before any audio flows.
  const double idle_cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("IDLE_CONNECTED_CPU both_peers_percent_of_core=%.2f\n",
              100 * (cpu_seconds() - idle_cpu_before) / 5);
  WriteDelays delays;
  auto observe = [&delays](std::uint32_t ts, Clock::time_point at) {
    std::lock_guard lock(delays.mutex);
    delays.captured[ts] = at;
  };
  const std::uint32_t frames = std::uint32_t(seconds) * 50;
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  auto status = runtime.block_on(loopback_pair::talk(
      a, b, delays.measure(live_audio::track_writer(a.track)), live_audio::track_writer(b.track),
      frames, std::chrono::milliseconds(20), observe));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  if (!status) return std::fprintf(stderr, "%s\n", status.error().display().c_str()), 1;
  std::printf("CAPTURE_TO_RTP_WRITE_MS median=%.3f p99=%.3f max=%.3f packets=%zu\n",
              percentile(delays.delays_ms, 0.5), percentile(delays.delays_ms, 0.99),
              percentile(delays.delays_ms, 1), delays.delays_ms.size());
  // Both peers run in this process, with the stand-ins for their audio engines.
  std::printf("CALL_CPU seconds=%.1f cpu_s=%.3f both_peers_percent_of_core=%.2f per_peer=%.2f\n",
              wall, cpu, 100 * cpu / wall, 50 * cpu / wall);
  std::printf("COUNTS a_sent=%llu a_received=%llu b_sent=%llu b_received=%llu concealed=%llu\n",
              (unsigned long long)a.counts->counts.sent, (unsigned long long)a.counts->counts.received,
              (unsigned long long)b.counts->counts.sent, (unsigned long long)b.counts->counts.received,
              (unsigned long long)(a.counts->counts.concealed + b.counts->counts.concealed));
  close(runtime, a, b);
  // What the machine charges for the parts of a call that no transport can avoid.
  std::printf("CODEC_ONLY_CPU per_peer_percent_of_core tight_loop=%.2f at_20ms_cadence=%.2f\n",
              codec_percent_per_peer(1500, std::chrono::milliseconds(0)),
              codec_percent_per_peer(500, std::chrono::milliseconds(20)));
  std::printf("BARE_UDP_LOOP_CPU per_peer_percent_of_core=%.2f\n", bare_loop::percent_per_peer(10));
  return 0;
}
