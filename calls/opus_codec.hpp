// Owned libopus encoder and decoder for the call's one audio format: 48 kHz mono float,
// 20 ms frames, the VoIP application. Not thread-safe; each media task owns its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/result/result.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace opus_codec {

class Encoder {
 public:
  static hl::Result<Encoder> create();
  // Encodes one frame of samples into out; returns the packet's length.
  hl::Result<std::size_t> encode(std::span<const float> frame, std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Free> state_;
};

class Decoder {
 public:
  static hl::Result<Decoder> create();
  // Decodes one packet (no forward error correction); returns the samples written.
  hl::Result<std::size_t> decode(std::span<const std::uint8_t> packet, std::span<float> out);
  // The codec's loss concealment for one missing frame of out.size() samples.
  hl::Result<std::size_t> conceal(std::span<float> out);

 private:
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusDecoder, Free> state_;
};

}  // namespace opus_codec
