// Camera frames made in the test: QR codes drawn into greyscale pictures and
// laid out as each pixel format delivers them (padded rows included), JPEG
// frames from libjpeg's encoder, and a scripted frame source on a fake clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <jpeglib.h>

#include "platform/camera/camera.hpp"
#include "platform/qr/qr.hpp"

namespace frames {

using hl::camera::GreyImage;
using hl::camera::PixelFormat;

inline GreyImage blank(int width, int height, std::uint8_t value = 255) {
  return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, value)};
}

// The code with `scale` pixels per module at (left, top); its quiet zone is the white around it.
inline void draw(GreyImage& image, const hl::qr::Code& code, int left, int top, int scale) {
  for (int y = 0; y < code.size() * scale; ++y)
    for (int x = 0; x < code.size() * scale; ++x)
      if (code.dark(x / scale, y / scale))
        image.pixels[static_cast<std::size_t>(top + y) * image.width + left + x] = 0;
}

inline hl::qr::Code code_of(std::string_view text) {
  auto code = hl::qr::encode_text(text);
  if (!code) throw std::runtime_error("text does not fit a QR code");
  return *code;
}

// One code with a four-module quiet zone.
inline GreyImage picture(std::string_view text, int scale = 3) {
  const auto code = code_of(text);
  const int side = (code.size() + 8) * scale;
  GreyImage image = blank(side, side);
  draw(image, code, 4 * scale, 4 * scale, scale);
  return image;
}

// Two codes side by side.
inline GreyImage two_pictures(std::string_view first, std::string_view second, int scale = 3) {
  const auto a = code_of(first);
  const auto b = code_of(second);
  const int height = (std::max(a.size(), b.size()) + 8) * scale;
  const int width = (a.size() + b.size() + 16) * scale;
  GreyImage image = blank(width, height);
  draw(image, a, 4 * scale, 4 * scale, scale);
  draw(image, b, (a.size() + 12) * scale, 4 * scale, scale);
  return image;
}

// Distinct channels whose mean is the grey value (light and dark pixels only).
inline std::array<std::uint8_t, 3> rgb_of(std::uint8_t grey) {
  return grey < 128 ? std::array<std::uint8_t, 3>{10, 20, 33} : std::array<std::uint8_t, 3>{250, 240, 232};
}
inline std::uint8_t mean_of(std::uint8_t grey) { return grey < 128 ? 21 : 240; }

// The picture as a camera delivers it in a raw format, each row followed by `padding` bytes.
inline std::vector<std::uint8_t> raw(const GreyImage& image, PixelFormat format, std::size_t padding) {
  const std::size_t bpp = format == PixelFormat::Yuyv ? 2 : (format == PixelFormat::Rgb24 || format == PixelFormat::Bgr24) ? 3 : 1;
  const std::size_t pitch = image.width * bpp + padding;
  std::vector<std::uint8_t> out(pitch * image.height, 0xAB);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t g = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      std::uint8_t* p = out.data() + y * pitch + x * bpp;
      switch (format) {
        case PixelFormat::Grey:
        case PixelFormat::Nv12: p[0] = g; break;
        case PixelFormat::Yuyv:
          p[0] = g;
          p[1] = (x % 2 == 0) ? 90 : 160;  // U then V: never luma
          break;
        case PixelFormat::Rgb24: {
          const auto c = rgb_of(g);
          p[0] = c[0], p[1] = c[1], p[2] = c[2];
          break;
        }
        case PixelFormat::Bgr24: {
          const auto c = rgb_of(g);
          p[0] = c[2], p[1] = c[1], p[2] = c[0];
          break;
        }
        case PixelFormat::Mjpeg: break;
      }
    }
  }
  if (format == PixelFormat::Nv12) out.resize(pitch * image.height + pitch * ((image.height + 1) / 2), 128);
  return out;
}

inline std::vector<std::uint8_t> jpeg(const GreyImage& image, int quality = 90) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < image.width; ++x)
      row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = image.pixels[cinfo.next_scanline * image.width + x];
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// A frame that owns its bytes.
struct Owned {
  PixelFormat format = PixelFormat::Grey;
  int width = 0;
  int height = 0;
  std::size_t bytes_per_line = 0;
  std::vector<std::uint8_t> bytes;

  hl::camera::Frame frame() const { return {format, width, height, bytes_per_line, bytes}; }
};

inline Owned grey_frame(const GreyImage& image) {
  return {PixelFormat::Grey, image.width, image.height, 0, image.pixels};
}

inline Owned jpeg_frame(const GreyImage& image, int width, int height) {
  return {PixelFormat::Mjpeg, width, height, 0, jpeg(image)};
}

inline Owned jpeg_frame(const GreyImage& image) { return jpeg_frame(image, image.width, image.height); }

// A clock that moves only when told.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// What a scripted camera saw; outlives the camera, which the scan drops.
struct Record {
  std::vector<std::chrono::milliseconds> waits;
  int delivered = 0;
  bool released = false;
};

// Plays frames in order, each taking `frame_time`; once they run out the camera
// stalls: each wait lasts as long as it was allowed to and brings nothing.
class Script final : public hl::camera::FrameSource {
 public:
  struct Step {
    std::optional<Owned> frame;     // empty: a stall for the whole wait
    std::optional<hl::Error> error;  // the stream fails here
  };

  Script(FakeClock& clock, Record& record, std::deque<Step> steps)
      : clock_(clock), record_(record), steps_(std::move(steps)) {}
  ~Script() override { record_.released = true; }

  hl::Result<std::optional<hl::camera::Frame>> next_frame(std::chrono::milliseconds wait) override {
    record_.waits.push_back(wait);
    if (held_) throw std::logic_error("frame not given back");
    if (steps_.empty()) {
      clock_.now += wait;
      return std::optional<hl::camera::Frame>();
    }
    current_ = std::move(steps_.front());
    steps_.pop_front();
    if (current_.error) return *current_.error;
    if (!current_.frame) {
      clock_.now += wait;
      return std::optional<hl::camera::Frame>();
    }
    clock_.now += std::min(wait, frame_time);
    held_ = true;
    ++record_.delivered;
    return std::optional<hl::camera::Frame>(current_.frame->frame());
  }

  void give_back() override { held_ = false; }

  std::chrono::milliseconds frame_time{33};

 private:
  FakeClock& clock_;
  Record& record_;
  std::deque<Step> steps_;
  Step current_;
  bool held_ = false;
};

}  // namespace frames
