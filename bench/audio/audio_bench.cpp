// Benchmark of the call audio engine on the private sound server of the test session:
//   scripts/session build/main/bench/audio/bench_audio [seconds] [--busy]
// Reports the median (and 95th percentile) time
//   - from a sample's capture on the device to its frame entering the capture queue (for
//     the frame's last sample, and for a click anywhere in the frame),
//   - from a chunk entering the playback queue to the device (the whole path, with the
//     engine's 2880-sample start backlog), and the device part of it: from samples handed
//     to the device buffer to the device, measured on a stream of its own that follows the
//     engine's render wake-ups and stream settings,
// the CPU time of the engine thread and of its sound-server loop thread per minute of call,
// and how often each went to sleep and woke again (loop passes, and waits for a lock), and
// the glitches of the engine's streams per minute (headphone underruns, microphone
// overruns). With --busy every core runs a busy loop at normal priority meanwhile.
// "The device" is a null sink: a click reaches it when the sink consumes it, which the
// server's timing reports; its monitor (remapped into a microphone) carries the click on.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/voice_audio.hpp"
#include "platform/audio/audio.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micro = std::chrono::duration<double, std::micro>;

constexpr auto kClickEvery = 500ms;
constexpr std::uint32_t kClickLength = 48;
constexpr float kClick = 0.8f;
// The helpers sleep until their streams need them, so that they load neither the machine
// nor the sound server more than a call's other end would.
constexpr auto kHelperBound = 50ms;

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Module {
  std::string index;
  explicit Module(const std::string& args) { index = shell("pactl load-module " + args); }
  ~Module() {
    if (!index.empty()) shell("pactl unload-module " + index);
  }
};

// Times at which clicks were sent or reached the device, matched later.
struct Marks {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  void add(Clock::time_point t) {
    std::lock_guard lock(mutex);
    times.push_back(t);
  }
  // The latest mark before t.
  std::optional<Clock::time_point> before(Clock::time_point t) {
    std::lock_guard lock(mutex);
    std::optional<Clock::time_point> best;
    for (auto m : times)
      if (m <= t && (!best || m > *best)) best = m;
    return best;
  }
};

struct Stats {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  void print(const char* what) {
    if (ms.empty()) {
      std::printf("%-62s no samples\n", what);
      return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-62s median %6.1f ms   p95 %6.1f ms   (n=%zu)\n", what, ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.size());
  }
};

std::atomic<bool> running{true};

void fill(float* out, std::uint32_t n, bool click) {
  for (std::uint32_t i = 0; i < n; ++i) out[i] = click && i < kClickLength ? kClick : 0.0f;
}

// Writes silence with a click every 500 ms into a sink and notes when each click reaches
// the device: the write time plus the stream's latency at that moment.
void click_writer(const std::string& sink, Marks& at_device) {
  auto session = hl::audio::Session::connect();
  if (!session) return;
  auto out = session->open_render(sink, hl::audio::float_mono(48000), 100ms);
  if (!out || !out->start()) return;
  auto next = Clock::now() + kClickEvery;
  while (running) {
    auto queued = out->padding();
    if (!queued) return;
    std::uint32_t k = out->buffer_frames() - *queued;
    if (k) {
      bool click = Clock::now() >= next;
      auto data = out->get_buffer(k);
      fill(reinterpret_cast<float*>(*data), k, click);
      if (click) {
        auto now = Clock::now();
        auto latency = out->latency();
        if (latency) at_device.add(now + *latency);
        next += kClickEvery;
      }
      (void)out->release_buffer(k, false);
    }
    session->wait_activity(Clock::now() + kHelperBound);
  }
}

void silence_writer(const std::string& sink) {
  auto session = hl::audio::Session::connect();
  if (!session) return;
  auto out = session->open_render(sink, hl::audio::float_mono(48000), 100ms);
  if (!out || !out->start()) return;
  while (running) {
    auto queued = out->padding();
    if (!queued) return;
    if (std::uint32_t k = out->buffer_frames() - *queued) {
      auto data = out->get_buffer(k);
      fill(reinterpret_cast<float*>(*data), k, false);
      (void)out->release_buffer(k, false);
    }
    session->wait_activity(Clock::now() + kHelperBound);
  }
}

// Records a monitor and pairs every click heard with the latest mark before it reached
// the device; the device time of a sample is its read time less its age.
void click_listener(const std::string& source, Marks& sent, Stats& stats) {
  auto session = hl::audio::Session::connect();
  if (!session) return;
  auto in = session->open_capture(source, hl::audio::float_mono(48000), 100ms);
  if (!in || !in->start()) return;
  in->wake_when(480);  // the timing comes from the stream's latency, not from the wake-up
  Clock::time_point last_click{};
  while (running) {
    auto n = in->next_packet_frames();
    if (!n) return;
    if (!*n) {
      session->wait_activity(Clock::now() + kHelperBound);
      continue;
    }
    auto age = in->latency();
    auto read_at = Clock::now();
    auto packet = in->get_buffer();
    if (!packet) return;
    const float* f = reinterpret_cast<const float*>(packet->data);
    for (std::uint32_t j = 0; f && j < packet->frames; ++j) {
      if (f[j] < kClick / 2) continue;
      if (!age) break;
      auto device = read_at - *age + std::chrono::microseconds(j * 1000000ll / 48000);
      if (device - last_click > 200ms) {
        last_click = device;
        if (auto m = sent.before(device)) stats.add(Micro(device - *m).count() / 1000.0);
      }
      break;
    }
    (void)in->release_buffer(packet->frames);
  }
}

// The engine's render policy on a sink of its own, with the engine's stream settings:
// a pass every 20 ms, as the engine's, writing up to 960 frames to keep the device buffer
// full, the click noted when it is handed to the device.
void device_part(const std::string& sink, Marks& handed) {
  auto session = voice_audio::enumerator();
  if (!session) return;
  auto out = voice_audio::open_output(*session, {sink, sink});
  if (!out || !out->stream.start()) return;
  auto& s = out->stream;
  const auto& fmt = out->format;
  auto next = Clock::now() + kClickEvery;
  auto pass = Clock::now();
  while (running) {
    auto queued = s.padding();
    if (!queued) return;
    if (*queued < s.buffer_frames()) {
      std::uint32_t n = std::min(s.buffer_frames() - *queued, 960u);
      auto data = s.get_buffer(n);
      bool click = Clock::now() >= next;
      for (std::uint32_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < fmt.channels; ++c)
          voice_audio::write_sample(*data + i * fmt.block_align + c * fmt.bytes_per_sample,
                                    fmt.kind, click && i < kClickLength ? kClick : 0.0);
      if (click) {
        handed.add(Clock::now());
        next += kClickEvery;
      }
      (void)s.release_buffer(n, false);
    }
    pass += 20ms;
    session->sleep(pass);
  }
}

// Runtime of a thread in nanoseconds and the times it went to sleep (its wake-ups).
struct ThreadUse {
  std::uint64_t ns = 0, sleeps = 0;
};
ThreadUse thread_use(long tid) {
  ThreadUse use;
  if (!tid) return use;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  stat >> use.ns;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps = std::stoull(line.substr(24));
  return use;
}

std::vector<std::pair<long, std::string>> threads() {
  std::vector<std::pair<long, std::string>> out;
  std::string list = shell("ls /proc/" + std::to_string(getpid()) + "/task");
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    long tid = std::stol(list.substr(pos, end - pos));
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    out.emplace_back(tid, name);
    pos = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool busy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0)
      busy = true;
    else
      seconds = std::max(10, std::atoi(argv[i]));
  }
  const std::string tag = std::to_string(getpid());
  const std::string loop = "bench_loop_" + tag, mic = "bench_mic_" + tag,
                    out = "bench_out_" + tag, dev = "bench_dev_" + tag;
  Module m1("module-null-sink sink_name=" + loop + " rate=48000");
  Module m2("module-remap-source source_name=" + mic + " master=" + loop + ".monitor");
  Module m3("module-null-sink sink_name=" + out + " rate=48000");
  Module m4("module-null-sink sink_name=" + dev + " rate=48000");
  if (m1.index.empty() || m2.index.empty() || m3.index.empty() || m4.index.empty()) {
    std::fprintf(stderr, "bench: could not set up devices on the sound server\n");
    return 1;
  }

  Marks capture_device, playback_sent, device_handed;
  Stats capture_sample, capture_frame, playback_full, playback_device;
  std::vector<std::thread> helpers;
  helpers.emplace_back(click_writer, loop, std::ref(capture_device));
  helpers.emplace_back(click_listener, out + ".monitor", std::ref(playback_sent),
                       std::ref(playback_full));
  helpers.emplace_back(device_part, dev, std::ref(device_handed));
  helpers.emplace_back(click_listener, dev + ".monitor", std::ref(device_handed),
                       std::ref(playback_device));
  // A silent stream keeps the output sink from rendering ahead while idle, so that the
  // engine's playback starts at once instead of after the sink's idle block.
  helpers.emplace_back(silence_writer, out);
  std::this_thread::sleep_for(2500ms);

  auto before = threads();
  auto control = std::make_shared<call_privacy::Control>();
  auto audio = voice_audio::Audio::start_controlled({{mic, "Bench mic"}, {out, "Bench out"}}, control);
  if (!audio) {
    std::fprintf(stderr, "bench: engine did not start: %s\n", audio.error().text().c_str());
    running = false;
    for (auto& t : helpers) t.join();
    return 1;
  }
  long engine_tid = 0, loop_tid = 0;
  for (auto& [tid, name] : threads()) {
    bool old = std::any_of(before.begin(), before.end(), [&](auto& b) { return b.first == tid; });
    if (old) continue;
    if (name == "hl-call-audio") engine_tid = tid;
    if (name == "hl-audio-loop") loop_tid = tid;
  }

  // Idle null sinks render two seconds ahead; measure after that has passed.
  const auto start = Clock::now();
  const auto warm = start + 3s;
  const auto end = start + std::chrono::seconds(seconds) + 3s;
  ThreadUse engine0, loop0;
  std::uint64_t under0 = 0, over0 = 0;
  std::atomic<bool> spinning{true};
  std::vector<std::thread> spinners;
  bool measuring = false;
  Clock::time_point measured_from;
  auto next_chunk = Clock::now();
  auto next_click = Clock::now() + kClickEvery;
  Clock::time_point last_frame_click{};
  std::size_t frames_seen = 0;

  while (Clock::now() < end) {
    auto now = Clock::now();
    if (!measuring && now >= warm) {
      measuring = true;
      measured_from = now;
      engine0 = thread_use(engine_tid);
      loop0 = thread_use(loop_tid);
      under0 = audio->glitches->underruns.load();
      over0 = audio->glitches->overruns.load();
      for (unsigned i = 0; busy && i < std::thread::hardware_concurrency(); ++i)
        spinners.emplace_back([&spinning] {
          volatile std::uint64_t n = 0;
          while (spinning.load(std::memory_order_relaxed)) n = n + 1;
        });
    }
    // The far end's audio: a 20 ms chunk every 20 ms, a click every 500 ms.
    if (now >= next_chunk) {
      live_audio::PlaybackChunk chunk(960);
      bool click = now >= next_click;
      fill(chunk.data(), 960, click);
      if (click) {
        playback_sent.add(Clock::now());
        next_click += kClickEvery;
      }
      (void)audio->speaker.offer(std::move(chunk));
      next_chunk += 20ms;
    }
    // The sender's side: take frames as they come.
    live_audio::LiveFrame frame;
    while (audio->frames->take(frame) == live_audio::Take::Item) {
      auto got = Clock::now();
      ++frames_seen;
      auto it = std::find_if(frame.samples.begin(), frame.samples.end(),
                             [](float s) { return s > kClick / 2; });
      if (it == frame.samples.end() || got - last_frame_click < 200ms) continue;
      last_frame_click = got;
      auto k = static_cast<std::size_t>(it - frame.samples.begin());
      auto device = capture_device.before(got);
      if (!device || !measuring) continue;
      capture_sample.add(Micro(got - *device).count() / 1000.0);
      auto last_sample = *device + std::chrono::microseconds((959 - k) * 1000000ll / 48000);
      capture_frame.add(Micro(got - last_sample).count() / 1000.0);
    }
    std::this_thread::sleep_for(1ms);
  }
  const double wall = Micro(Clock::now() - measured_from).count() / 1e6;
  const ThreadUse engine1 = thread_use(engine_tid), loop1 = thread_use(loop_tid);
  const std::uint64_t underruns = audio->glitches->underruns.load() - under0;
  const std::uint64_t overruns = audio->glitches->overruns.load() - over0;
  spinning = false;
  for (auto& t : spinners) t.join();
  const double engine_cpu = (engine1.ns - engine0.ns) / 1e9;
  const double loop_cpu = (loop1.ns - loop0.ns) / 1e9;
  auto error = audio->error->read();
  running = false;
  { auto done = std::move(*audio); }
  for (auto& t : helpers) t.join();

  std::printf("Call audio engine on the private sound server, %.0f s measured, %zu frames%s\n",
              wall, frames_seen, busy ? ", every core busy" : "");
  capture_frame.print("capture: frame's last sample on device -> frame in queue");
  capture_sample.print("capture: a sample on device -> its frame in queue");
  playback_device.print("playback, device part: samples into device buffer -> device");
  playback_full.print("playback, whole path: chunk into playback queue -> device");
  std::printf("%-62s %6.3f s per minute (%.3f%% of one core)\n", "CPU of the engine thread",
              engine_cpu / wall * 60, engine_cpu / wall * 100);
  if (loop_tid)
    std::printf("%-62s %6.3f s per minute (%.3f%% of one core)\n",
                "CPU of the engine's sound-server loop thread", loop_cpu / wall * 60,
                loop_cpu / wall * 100);
  else
    std::printf("%-62s none (the engine thread runs its session's loop)\n",
                "CPU of the engine's sound-server loop thread");
  std::printf("%-62s %6.1f per second\n", "wake-ups of the engine thread (passes, lock waits)",
              (engine1.sleeps - engine0.sleeps) / wall);
  if (loop_tid)
    std::printf("%-62s %6.1f per second\n", "wake-ups of the engine's sound-server loop thread",
                (loop1.sleeps - loop0.sleeps) / wall);
  std::printf("%-62s %6.3f%% of one core\n", "CPU of both together",
              (engine_cpu + loop_cpu) / wall * 100);
  std::printf("%-62s %6.1f underruns, %6.1f overruns per minute\n",
              "glitches of the engine's streams", underruns / wall * 60, overruns / wall * 60);
  if (error) std::printf("engine error: %s\n", error->c_str());
  return 0;
}
