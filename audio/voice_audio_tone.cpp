// The tone output: the ring tone synthesised at the device's own format on a thread of
// its own, until its stop flag is set.
#include <pthread.h>

#include <cmath>

#include "audio/voice_audio.hpp"

namespace voice_audio {

namespace {

using hl::audio::Flow;

constexpr auto kPoll = std::chrono::milliseconds(3);
constexpr std::chrono::microseconds kToneBuffer{30000};
constexpr double kOmega440 = 2764.601535159018;
constexpr double kOmega480 = 3015.928947446201;

std::optional<std::string> play(const std::optional<Endpoint>& output, std::uint8_t volume,
                                const std::atomic<bool>& stop) {
  auto session = enumerator();
  if (!session) return session.error().text();
  auto device = output ? session->device(Flow::Render, output->id)
                       : session->default_device(Flow::Render);
  if (!device) {
    if (output) return text::ringing_unavailable(output->name);
    return device.error().text();
  }
  const hl::audio::WaveFormat mix = device->format;
  auto info = classify_format(&mix);
  if (!info) return info.error().text();
  if (info->sample_rate == 0) return std::string(text::kRingingInvalidRate);
  auto opened = session->open_render(device->id, mix, kToneBuffer);
  if (!opened) return opened.error().text();
  const std::uint32_t buffer = opened->buffer_frames();

  if (stop.load(std::memory_order_relaxed)) return std::nullopt;
  if (auto s = opened->start(); !s) return s.error().text();
  Started<hl::audio::RenderStream> stream(std::move(*opened));

  const double rate = info->sample_rate;
  const std::uint32_t limit = std::max<std::uint32_t>(info->sample_rate / 100, 1);
  const double amplitude = std::min<std::uint8_t>(volume, 100) / 100.0 * 0.16;
  std::uint64_t n = 0;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) {
      if (auto s = stream->stop(); !s) return s.error().text();
      if (auto s = stream->reset(); !s) return s.error().text();
      return std::nullopt;
    }
    auto queued = stream->padding();
    if (!queued) return queued.error().text();
    if (*queued >= buffer) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    const std::uint32_t k = std::min(buffer - *queued, limit);
    auto data = stream->get_buffer(k);
    if (!data) return data.error().text();
    if (!*data) {
      (void)stream->release_buffer(k, true);
      return std::string(text::kRingingBufferUnavailable);
    }
    for (std::uint32_t i = 0; i < k; ++i, ++n) {
      const double t = static_cast<double>(n) / rate;
      const double s = (std::sin(kOmega440 * t) + std::sin(kOmega480 * t)) * ring_envelope(t) *
                       amplitude;
      std::byte* frame = *data + std::size_t{i} * info->block_align;
      for (std::size_t c = 0; c < info->channels; ++c)
        write_sample(frame + c * info->bytes_per_sample, info->kind, s);
    }
    if (auto s = stream->release_buffer(k, false); !s) return s.error().text();
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

double ring_envelope(double t) {
  const double p = std::fmod(t, 3.0);
  double x;
  if (p >= 0.0 && p < 0.5)
    x = p;
  else if (p >= 0.7 && p < 1.2)
    x = p - 0.7;
  else
    return 0.0;
  return std::clamp(std::min(x / 0.01, (0.5 - x) / 0.01), 0.0, 1.0);
}

RingOutput RingOutput::start(std::optional<Endpoint> output, std::uint8_t volume) {
  RingOutput out;
  out.stop = std::make_shared<std::atomic<bool>>(false);
  out.error = std::make_shared<ErrorSlot>();
  out.thread = std::thread([output = std::move(output), volume, stop = out.stop,
                            error = out.error] {
    pthread_setname_np(pthread_self(), "hl-ring-tone");
    try {
      if (auto why = play(output, volume, *stop)) error->store(std::move(*why));
    } catch (...) {
      // A tone thread that ended abnormally is joined and its failure discarded.
    }
  });
  return out;
}

void RingOutput::release() {
  if (stop) stop->store(true, std::memory_order_relaxed);
  if (thread.joinable()) thread.join();
}

std::optional<std::string> RingOutput::finish() {
  release();
  return error ? error->read() : std::nullopt;
}

RingOutput& RingOutput::operator=(RingOutput&& other) noexcept {
  if (this != &other) {
    release();
    stop = std::move(other.stop);
    error = std::move(other.error);
    thread = std::move(other.thread);
  }
  return *this;
}

RingOutput::~RingOutput() { release(); }

}  // namespace voice_audio
