// Helpers for tests against the private sound server of the test session: modules loaded
// for one test, recording what a sink played, and measuring a tone's frequency.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/audio.hpp"

namespace audio_test {

inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A device name no other test process uses.
inline std::string unique(const std::string& base) {
  static std::atomic<int> counter{0};
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A module of the sound server, unloaded when dropped (unless already unloaded).
class Module {
 public:
  explicit Module(const std::string& arguments) {
    // Tests run side by side; a busy server may refuse a connection for a moment.
    for (int attempt = 0; attempt < 10 && index_ < 0; ++attempt) {
      if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string index = shell("pactl load-module " + arguments + " 2>/dev/null");
      if (!index.empty() && index.find_first_not_of("0123456789") == std::string::npos)
        index_ = std::stoi(index);
    }
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() { unload(); }
  bool loaded() const { return index_ >= 0; }
  void unload() {
    if (index_ >= 0) shell("pactl unload-module " + std::to_string(index_));
    index_ = -1;
  }

 private:
  int index_ = -1;
};

// A null sink of its own for one test.
struct NullSink {
  std::string name;
  Module module;
  explicit NullSink(const std::string& base, const std::string& extra = "rate=48000")
      : name(unique(base)),
        module("module-null-sink sink_name=" + name + " " + extra +
               " sink_properties=device.description=" + name) {}
};

// Float samples at 48 kHz (mono, or `channels` interleaved) read from a source (a
// monitor too) for `length` of wall time. Null sinks render ahead while idle, so the
// count can exceed the time.
inline std::vector<float> record(hl::audio::Session& session, const std::string& source,
                                 std::chrono::milliseconds length, std::uint16_t channels = 1) {
  std::vector<float> out;
  hl::audio::WaveFormat format = hl::audio::float_mono(48000);
  format.channels = channels;
  format.block_align = static_cast<std::uint16_t>(4 * channels);
  format.avg_bytes_per_sec = 48000u * format.block_align;
  auto stream = session.open_capture(source, format, std::chrono::milliseconds(100));
  EXPECT_TRUE(stream.ok()) << (stream ? "" : stream.error().text());
  if (!stream) return out;
  EXPECT_TRUE(stream->start().ok());
  auto deadline = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = stream->next_packet_frames();
    if (!n) break;
    if (*n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    auto packet = stream->get_buffer();
    if (!packet) break;
    const float* data = reinterpret_cast<const float*>(packet->data);
    for (std::uint32_t i = 0; i < packet->frames * channels; ++i) out.push_back(data ? data[i] : 0.0f);
    (void)stream->release_buffer(packet->frames);
  }
  return out;
}

// Frequency from the rising zero crossings of the loud part of a signal.
inline double frequency(const std::vector<float>& s, double rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * rate / static_cast<double>(last - first);
}

// Amplitude of the component at `hz` (Goertzel).
inline double magnitude(const std::vector<float>& s, double hz, double rate) {
  const double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w);
  double a = 0, b = 0;
  for (float x : s) {
    double c = x + k * a - b;
    b = a;
    a = c;
  }
  return 2 * std::sqrt(std::max(0.0, a * a + b * b - k * a * b)) / static_cast<double>(s.size());
}

// True when `hz` stands out of its neighbourhood; robust to the short gaps a loaded
// machine leaves in a stream.
inline bool dominant(const std::vector<float>& s, double hz, double rate = 48000) {
  const double m = magnitude(s, hz, rate);
  return m > 3 * magnitude(s, hz * 0.8, rate) && m > 3 * magnitude(s, hz * 1.25, rate);
}

inline float peak(const std::vector<float>& s, std::size_t from = 0) {
  float p = 0.0f;
  for (std::size_t i = from; i < s.size(); ++i) p = std::max(p, std::fabs(s[i]));
  return p;
}

// A microphone that delivers in real time (the session's sine source delivers blocks of
// two seconds): a null sink fed with `sample(n)` for its n-th sample, seen through a source
// remapped from its monitor. What is played becomes audible once the idle sink's
// rendered-ahead block has passed.
class PlayedMic {
 public:
  PlayedMic(const std::string& stem, std::function<float(std::uint64_t)> sample)
      : sink_(stem, "rate=48000 channels=1 format=float32le"),
        source(unique(stem + "_src")),
        remap_("module-remap-source source_name=" + source + " master=" + sink_.name +
               ".monitor source_properties=device.description=" + source) {
    player_ = std::thread([this, sample = std::move(sample)] {
      auto session = hl::audio::Session::connect();
      if (!session) return;
      auto out = session->open_render(sink_.name, hl::audio::float_mono(48000),
                                      std::chrono::milliseconds(100));
      if (!out || !out->start()) return;
      std::uint64_t n = 0;
      while (!stop_) {
        auto queued = out->padding();
        if (!queued) return;
        if (std::uint32_t k = out->buffer_frames() - *queued) {
          auto data = out->get_buffer(k);
          float* f = reinterpret_cast<float*>(*data);
          for (std::uint32_t i = 0; i < k; ++i, ++n) f[i] = sample(n);
          if (!out->release_buffer(k, false)) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PlayedMic() {
    stop_ = true;
    player_.join();
  }
  bool ready() const { return sink_.module.loaded() && remap_.loaded(); }
  // Where the samples are played, before any microphone stream takes them.
  std::string monitor() const { return sink_.name + ".monitor"; }

 private:
  NullSink sink_;

 public:
  const std::string source;

 private:
  Module remap_;
  std::atomic<bool> stop_{false};
  std::thread player_;
};

// A played microphone carrying a tone.
class ToneMic {
 public:
  explicit ToneMic(double hz = 440.0, float amplitude = 0.5f)
      : mic_("tonemic",
             [this, hz, amplitude](std::uint64_t n) {
               return muted_ ? 0.0f : amplitude * static_cast<float>(std::sin(2 * M_PI * hz * n / 48000.0));
             }),
        source(mic_.source) {}
  bool ready() const { return mic_.ready(); }
  // Waits until the source carries the tone.
  bool live(std::chrono::milliseconds limit = std::chrono::milliseconds(6000)) {
    auto session = hl::audio::Session::connect();
    if (!session) return false;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
      if (peak(record(*session, source, std::chrono::milliseconds(150))) > 0.1f) return true;
    return false;
  }
  void silence(bool on) { muted_ = on; }

 private:
  std::atomic<bool> muted_{false};  // read by the player from its start
  PlayedMic mic_;

 public:
  const std::string source;
};

}  // namespace audio_test
