// Camera frames for the QR scan: the first V4L2 capture node in streaming
// (mmap) mode, and the conversion of its frames to 8-bit greyscale. A frame
// source belongs to one thread; every wait is bounded by the caller's time-out
// and no call ends the process. Errors are returned as values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::camera {

inline constexpr std::string_view CAMERA_NOT_FOUND = "CAMERA_NOT_FOUND";
inline constexpr std::string_view CAMERA_FORMAT_UNSUPPORTED = "CAMERA_FORMAT_UNSUPPORTED";
inline constexpr std::string_view CAMERA_STREAM_FAILED = "CAMERA_STREAM_FAILED";
// A frame that cannot be turned into a picture: "CAMERA_FRAME_INVALID:{reason}".
inline constexpr std::string_view CAMERA_FRAME_INVALID = "CAMERA_FRAME_INVALID";

enum class PixelFormat { Mjpeg, Yuyv, Nv12, Grey, Rgb24, Bgr24 };

// One delivered frame. For the raw formats bytes_per_line is the row pitch
// (0: rows packed); NV12's chroma plane follows its luma plane. For MJPEG,
// width and height are the negotiated size and data is the compressed frame.
struct Frame {
  PixelFormat format = PixelFormat::Grey;
  int width = 0;
  int height = 0;
  std::size_t bytes_per_line = 0;
  std::span<const std::uint8_t> data;
  // The driver flagged the buffer as an error: its bytes are not a picture.
  bool damaged = false;
};

// One byte per pixel, width x height bytes, rows from the top.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Luma of YUYV and NV12, GREY as delivered, RGB and BGR as (R + G + B) / 3
// rounded down; MJPEG decoded to RGB first, at the size the JPEG itself gives,
// and refused before any allocation when that exceeds the negotiated size.
Result<GreyImage> to_grey(const Frame& frame);

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next frame, waiting at most `wait`; nullopt when none came in time.
  // The frame's bytes stay valid until give_back() or the next call.
  virtual Result<std::optional<Frame>> next_frame(std::chrono::milliseconds wait) = 0;
  // Returns the current frame's buffer to the camera; harmless without one.
  virtual void give_back() = 0;
};

// A frame format a camera offers, with its shortest frame interval in seconds
// (numerator / denominator; 0 / 0 when the camera does not say).
struct FormatOption {
  PixelFormat format = PixelFormat::Grey;
  int width = 0;
  int height = 0;
  std::uint32_t interval_numerator = 0;
  std::uint32_t interval_denominator = 0;
};

// The option with the highest frame rate; among those the largest picture;
// among those the first listed. nullopt for an empty list.
std::optional<std::size_t> choose_format(std::span<const FormatOption> options);

// Opens the first video capture node among devices/video0, video1, ... (in
// numeric order) with the chosen format, maps its buffers and starts the
// stream. CAMERA_NOT_FOUND when there is none; system errors keep errno.
Result<std::unique_ptr<FrameSource>> open_first_camera(const std::filesystem::path& devices = "/dev");

}  // namespace hl::camera
