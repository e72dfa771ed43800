// Camera frames as the scan takes them: each pixel format's converter to
// greyscale and the JPEG decoder of motion-JPEG frames. Five bytes lead the
// frame: the format, the width and the height (12 bits each) and the row pitch
// (0: packed); the rest is the frame's data.
#include <cstdint>

#include "platform/camera/camera.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using hl::camera::PixelFormat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  hl::camera::Frame frame;
  frame.format = fuzz::CAMERA_FORMATS[data[0] % std::size(fuzz::CAMERA_FORMATS)];
  frame.width = ((data[1] << 4) | (data[2] >> 4)) + 1;
  frame.height = (((data[2] & 0x0F) << 8) | data[3]) + 1;
  frame.bytes_per_line =
      data[4] == 0 ? 0 : static_cast<std::size_t>(frame.width) * (data[4] % 4) + data[4] / 4;
  frame.data = std::span(data + 5, size - 5);
  auto grey = hl::camera::to_grey(frame);
  if (!grey) {
    if (!grey.error().text().starts_with(hl::camera::CAMERA_FRAME_INVALID))
      fuzz::broken("error without its code");
    return 0;
  }
  if (grey->width <= 0 || grey->height <= 0 ||
      grey->pixels.size() !=
          static_cast<std::size_t>(grey->width) * static_cast<std::size_t>(grey->height))
    fuzz::broken("picture's size and pixels disagree");
  if (frame.format == PixelFormat::Mjpeg) {
    if (grey->width > frame.width || grey->height > frame.height)
      fuzz::broken("picture beyond the negotiated size");
  } else if (grey->width != frame.width || grey->height != frame.height) {
    fuzz::broken("picture of another size than the frame");
  }
  // A picture taken as a packed greyscale frame gives itself back.
  const hl::camera::Frame again{PixelFormat::Grey, grey->width, grey->height, 0, grey->pixels};
  auto same = hl::camera::to_grey(again);
  if (!same || same->pixels != grey->pixels)
    fuzz::broken("greyscale frame does not read back the same");
  return 0;
}
