#include "calls/opus_codec.hpp"

#include <opus.h>

#include <climits>
#include <string>

namespace opus_codec {

namespace {
constexpr opus_int32 kRate = 48000;
constexpr int kChannels = 1;

hl::Error opus_error(int code) { return hl::Error::other(opus_strerror(code)); }

int clamp_int(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }
}  // namespace

void Encoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void Decoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

hl::Result<Encoder> Encoder::create() {
  int error = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_VOIP, &error);
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return opus_error(error == OPUS_OK ? OPUS_ALLOC_FAIL : error);
  }
  Encoder e;
  e.state_.reset(raw);
  return e;
}

hl::Result<std::size_t> Encoder::encode(std::span<const float> frame,
                                        std::span<std::uint8_t> out) {
  const opus_int32 n = opus_encode_float(state_.get(), frame.data(), clamp_int(frame.size()),
                                         out.data(), clamp_int(out.size()));
  if (n < 0) return opus_error(n);
  return static_cast<std::size_t>(n);
}

hl::Result<Decoder> Decoder::create() {
  int error = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(kRate, kChannels, &error);
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_decoder_destroy(raw);
    return opus_error(error == OPUS_OK ? OPUS_ALLOC_FAIL : error);
  }
  Decoder d;
  d.state_.reset(raw);
  return d;
}

hl::Result<std::size_t> Decoder::decode(std::span<const std::uint8_t> packet,
                                        std::span<float> out) {
  const int n = opus_decode_float(state_.get(), packet.data(), clamp_int(packet.size()),
                                  out.data(), clamp_int(out.size()), 0);
  if (n < 0) return opus_error(n);
  return static_cast<std::size_t>(n);
}

hl::Result<std::size_t> Decoder::conceal(std::span<float> out) {
  const int n = opus_decode_float(state_.get(), nullptr, 0, out.data(), clamp_int(out.size()), 0);
  if (n < 0) return opus_error(n);
  return static_cast<std::size_t>(n);
}

}  // namespace opus_codec
