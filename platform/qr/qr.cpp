#include "platform/qr/qr.hpp"

#include <string>

#include <qrcodegen.hpp>

namespace hl::qr {

namespace {

using qrcodegen::QrSegment;

// As the library's own text segmentation, but without stopping at a NUL byte.
std::vector<QrSegment> segments(std::string_view text) {
  if (text.empty()) return {};
  if (text.find('\0') == std::string_view::npos) {
    const std::string z(text);
    if (QrSegment::isNumeric(z.c_str())) return {QrSegment::makeNumeric(z.c_str())};
    if (QrSegment::isAlphanumeric(z.c_str())) return {QrSegment::makeAlphanumeric(z.c_str())};
  }
  return {QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
}

}  // namespace

Result<Code> encode_text(std::string_view text) {
  try {
    const auto code = qrcodegen::QrCode::encodeSegments(
        segments(text), qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
        qrcodegen::QrCode::MAX_VERSION, -1, true);
    const int n = code.getSize();
    std::vector<bool> modules(static_cast<std::size_t>(n) * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) modules[static_cast<std::size_t>(y) * n + x] = code.getModule(x, y);
    return Code(n, std::move(modules));
  } catch (const qrcodegen::data_too_long&) {
    return Error::other(kDataTooLong);
  }
}

}  // namespace hl::qr
