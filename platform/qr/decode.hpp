// QR decoding of 8-bit greyscale frames on zxing-cpp. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hl::qr {

using Payload = std::vector<std::uint8_t>;

// The payloads of every QR code read in the image (width x height bytes, rows
// from the top, no padding), in the decoder's order: raw bytes without any
// character-set conversion. Candidates that cannot be located or decoded are
// left out; empty payloads are kept, for the caller to judge. An image whose
// buffer is shorter than width x height holds no codes.
std::vector<Payload> decode_grey(std::span<const std::uint8_t> pixels, int width, int height);

}  // namespace hl::qr
