#define ZX_USE_UTF8 1
#include "platform/qr/decode.hpp"

#include <ZXing/ReadBarcode.h>

namespace hl::qr {

std::vector<Payload> decode_grey(std::span<const std::uint8_t> pixels, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  if (pixels.size() / static_cast<std::size_t>(width) < static_cast<std::size_t>(height)) return {};
  const ZXing::ImageView image(pixels.data(), width, height, ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  std::vector<Payload> out;
  for (const ZXing::Result& result : ZXing::ReadBarcodes(image, hints)) {
    if (!result.isValid()) continue;
    const auto& bytes = result.bytes();
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace hl::qr
