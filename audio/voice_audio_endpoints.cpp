// Listing and opening endpoints for a call.
#include "audio/voice_audio.hpp"

#include "platform/text/text.hpp"

namespace voice_audio {

namespace {

using hl::audio::Flow;

constexpr std::uint32_t kCallRate = 48000;
constexpr std::chrono::microseconds kCallBuffer{100000};

hl::Error fail(std::string text) { return hl::Error::other(std::move(text)); }

hl::Result<std::vector<Endpoint>> endpoints(hl::audio::Session& session, Flow flow) {
  HL_TRY_ASSIGN(auto found, session.devices(flow));
  return active_endpoints(std::move(found));
}

template <class Stream>
hl::Result<Opened<Stream>> open_endpoint(hl::audio::Session& session, Flow flow,
                                         const Endpoint& endpoint) {
  const std::string& name = endpoint.name;
  auto device = session.device(flow, endpoint.id);
  if (!device) return fail(text::unavailable_choose_again(name));
  if (device->id != endpoint.id) return fail(text::unavailable(name));
  if (!device->active) return fail(text::unavailable(name));

  const hl::audio::WaveFormat mix = device->format;
  HL_TRY_ASSIGN(FormatInfo info, classify_format(&mix));
  if (info.sample_rate == 0) return fail(name + " reports an invalid sample rate");

  auto open = [&](const hl::audio::WaveFormat& format) -> hl::Result<Stream> {
    if constexpr (std::is_same_v<Stream, hl::audio::CaptureStream>)
      return session.open_capture(device->id, format, kCallBuffer);
    else
      return session.open_render(device->id, format, kCallBuffer);
  };
  if (info.sample_rate == kCallRate) {
    auto stream = open(mix);
    if (!stream)
      return fail("Audio initialization failed for " + name + ": " + stream.error().text());
    return Opened<Stream>{std::move(*stream), info};
  }
  const hl::audio::WaveFormat call = hl::audio::float_mono(kCallRate);
  HL_TRY_ASSIGN(FormatInfo call_info, classify_format(&call));
  auto stream = open(call);
  if (!stream)
    return fail("Audio conversion initialization failed for " + name + " (device " +
                std::to_string(info.sample_rate) + " Hz, call 48000 Hz): " +
                stream.error().text());
  return Opened<Stream>{std::move(*stream), call_info};
}

}  // namespace

namespace text {
std::string unavailable_choose_again(std::string_view name) {
  return "Selected device unavailable: " + std::string(name) +
         ". Choose it again in Audio settings.";
}
std::string unavailable(std::string_view name) {
  return "Selected device unavailable: " + std::string(name);
}
std::string ringing_unavailable(std::string_view name) {
  return "Ringing output unavailable: " + std::string(name) + ". Choose another ringing output.";
}
}  // namespace text

void ErrorSlot::store(std::string message) {
  std::lock_guard lock(mutex);
  text = std::move(message);
}

std::optional<std::string> ErrorSlot::read() {
  std::lock_guard lock(mutex);
  return text;
}

hl::Result<hl::audio::Session> enumerator() { return hl::audio::Session::connect(); }

hl::Result<std::vector<Endpoint>> active_endpoints(std::vector<hl::audio::Device> found) {
  std::vector<Endpoint> out;
  for (auto& d : found) {
    if (!d.active) continue;
    if (!hl::text::valid_utf8(d.id)) return fail(std::string(ENDPOINT_ID_ERROR) + std::string(NOT_UTF8));
    if (!hl::text::valid_utf8(d.description)) return fail(std::string(NOT_UTF8));
    out.push_back(Endpoint{std::move(d.id), std::move(d.description)});
  }
  return out;
}

hl::Result<Devices> devices() {
  HL_TRY_ASSIGN(auto session, enumerator());
  Devices out;
  HL_TRY_ASSIGN(out.inputs, endpoints(session, Flow::Capture));
  HL_TRY_ASSIGN(out.outputs, endpoints(session, Flow::Render));
  return out;
}

hl::Result<Opened<hl::audio::CaptureStream>> open_input(hl::audio::Session& session,
                                                        const Endpoint& endpoint) {
  return open_endpoint<hl::audio::CaptureStream>(session, Flow::Capture, endpoint);
}

hl::Result<Opened<hl::audio::RenderStream>> open_output(hl::audio::Session& session,
                                                        const Endpoint& endpoint) {
  return open_endpoint<hl::audio::RenderStream>(session, Flow::Render, endpoint);
}

}  // namespace voice_audio
