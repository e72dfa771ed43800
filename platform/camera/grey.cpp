#include <string>

#include "platform/camera/camera.hpp"
#include "platform/camera/jpeg.hpp"

namespace hl::camera {

namespace {

// Far beyond any camera; keeps every size computation inside 64 bits.
constexpr int MAX_SIDE = 16384;

constexpr std::string_view DAMAGED_BUFFER = "buffer flagged as an error by the driver";

Error invalid(std::string_view reason) {
  return Error::other(std::string(CAMERA_FRAME_INVALID) + ":" + std::string(reason));
}

int bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Yuyv: return 2;
    case PixelFormat::Rgb24:
    case PixelFormat::Bgr24: return 3;
    default: return 1;  // GREY, and the luma plane of NV12
  }
}

template <class Pixel>
GreyImage convert(const Frame& frame, std::size_t pitch, Pixel pixel) {
  GreyImage image{frame.width, frame.height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(frame.width) * frame.height)};
  for (int y = 0; y < frame.height; ++y) {
    const std::uint8_t* row = frame.data.data() + static_cast<std::size_t>(y) * pitch;
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * frame.width;
    for (int x = 0; x < frame.width; ++x) out[x] = pixel(row, x);
  }
  return image;
}

}  // namespace

Result<GreyImage> to_grey(const Frame& frame) {
  if (frame.damaged) return invalid(std::string(DAMAGED_BUFFER));
  if (frame.width <= 0 || frame.height <= 0 || frame.width > MAX_SIDE || frame.height > MAX_SIDE)
    return invalid("frame size out of range");
  if (frame.format == PixelFormat::Mjpeg) {
    auto image = grey_from_jpeg(frame.data, frame.width, frame.height);
    if (!image) return invalid(image.error().text());
    return image;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * bytes_per_pixel(frame.format);
  const std::size_t pitch = frame.bytes_per_line == 0 ? row_bytes : frame.bytes_per_line;
  if (pitch < row_bytes) return invalid("row pitch shorter than a row");
  // Only the rows read must be there; the last row needs no padding.
  if (frame.data.size() < pitch * (frame.height - 1) + row_bytes) return invalid("frame shorter than its size");

  switch (frame.format) {
    case PixelFormat::Grey:
    case PixelFormat::Nv12:  // the luma plane comes first
      return convert(frame, pitch, [](const std::uint8_t* row, int x) { return row[x]; });
    case PixelFormat::Yuyv:
      return convert(frame, pitch, [](const std::uint8_t* row, int x) { return row[2 * x]; });
    case PixelFormat::Rgb24:
    case PixelFormat::Bgr24:
      return convert(frame, pitch, [](const std::uint8_t* row, int x) {
        const std::uint8_t* p = row + 3 * x;
        return static_cast<std::uint8_t>((p[0] + p[1] + p[2]) / 3);
      });
    case PixelFormat::Mjpeg: break;
  }
  return invalid("unknown pixel format");
}

std::optional<std::size_t> choose_format(std::span<const FormatOption> options) {
  std::optional<std::size_t> best;
  // Rate a/b beats c/d when a*d > c*b; rates are interval inverses.
  const auto faster = [](const FormatOption& a, const FormatOption& b) {
    const std::uint64_t rate_a_num = a.interval_denominator, rate_a_den = a.interval_numerator;
    const std::uint64_t rate_b_num = b.interval_denominator, rate_b_den = b.interval_numerator;
    // An unknown interval (0 / 0, or a zero numerator) counts as the slowest.
    const bool known_a = rate_a_num != 0 && rate_a_den != 0;
    const bool known_b = rate_b_num != 0 && rate_b_den != 0;
    if (known_a != known_b) return known_a ? 1 : -1;
    if (!known_a) return 0;
    const std::uint64_t left = rate_a_num * rate_b_den;
    const std::uint64_t right = rate_b_num * rate_a_den;
    return left > right ? 1 : left < right ? -1 : 0;
  };
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (!best) {
      best = i;
      continue;
    }
    const FormatOption& a = options[i];
    const FormatOption& b = options[*best];
    const int rate = faster(a, b);
    const auto area = [](const FormatOption& o) { return static_cast<std::uint64_t>(o.width) * o.height; };
    if (rate > 0 || (rate == 0 && area(a) > area(b))) best = i;
  }
  return best;
}

}  // namespace hl::camera
