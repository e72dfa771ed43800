// The QR window of "add-hearthline": the stored introduction's text drawn as a
// 24-bit bottom-up bitmap file beside it (created once, kept afterwards) and
// shown 1:1 in a top-level window until the user closes it. Runs on the
// calling thread, which owns the window and runs its event loop meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "contacts/operator_introduction.hpp"
#include "platform/qr/qr.hpp"
#include "platform/result/result.hpp"

class QWidget;

namespace operator_introduction {

inline constexpr std::string_view QR_WINDOW_TITLE = "Hearthline - Scan this QR";
inline constexpr std::string_view NATIVE_QR_TEXT_NOT_UTF8 = "NATIVE_QR_TEXT_NOT_UTF8";
inline constexpr std::string_view NATIVE_QR_PAYLOAD_TOO_LARGE = "NATIVE_QR_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view NATIVE_QR_DIMENSION_INVALID = "NATIVE_QR_DIMENSION_INVALID";
inline constexpr std::string_view NATIVE_QR_SCALE_INVALID = "NATIVE_QR_SCALE_INVALID";
inline constexpr std::string_view NATIVE_QR_BITMAP_TOO_LARGE = "NATIVE_QR_BITMAP_TOO_LARGE";
inline constexpr std::string_view NATIVE_QR_BITMAP_LENGTH_INVALID = "NATIVE_QR_BITMAP_LENGTH_INVALID";
inline constexpr std::string_view NATIVE_QR_BITMAP_LOAD_FAILED = "NATIVE_QR_BITMAP_LOAD_FAILED";
inline constexpr std::string_view QR_WINDOW_NO_DISPLAY = "QR_WINDOW_NO_DISPLAY";
inline constexpr std::string_view QR_WINDOW_LOOP_FAILED = "QR_WINDOW_LOOP_FAILED";

// Every size of the bitmap, derived from the code's modules per side.
struct NativeQrGeometry {
  std::int32_t modules = 0;  // n
  std::int32_t with_quiet_zone = 0;  // m = n + 8
  std::int32_t scale = 0;  // pixels per module
  std::int32_t side = 0;  // width and height in pixels
  std::int32_t stride = 0;  // bytes per pixel row
  std::uint32_t image_size = 0;
  std::uint32_t file_size = 0;
};

hl::Result<NativeQrGeometry> native_qr_geometry(std::int32_t modules);

// The whole bitmap file for this code. Pure.
hl::Result<std::vector<std::uint8_t>> native_qr_bitmap(const hl::qr::Code& code);

// "x.json" -> "x.native-qr.bmp"; only the last extension goes; none: appended.
std::filesystem::path native_qr_path(const std::filesystem::path& introduction_path);

// The window's outer size in pixels for a bitmap side.
struct QrWindowSize {
  int width = 0;
  int height = 0;
};
QrWindowSize qr_window_size(std::int32_t side);

// The window's one procedure, which its Qt adapter feeds: a close from the
// user detaches the picture and destroys the window; its destruction ends the
// event loop; everything else takes Qt's default course.
enum class QrMessage { Close, Destroy, Other };
struct QrReaction {
  bool detach_picture = false;
  bool destroy = false;
  bool end_loop = false;
};
QrReaction qr_window_proc(QrMessage message);

// For tests: shown runs inside the window's event loop once the window is up
// (it may close it as a user would); offscreen lets Qt's offscreen platform stand
// in for a display.
struct QrWindowHooks {
  bool offscreen = false;
  std::function<void(QWidget& window)> shown;
};

hl::Status display_qr_native(const std::filesystem::path& introduction_path, const QrWindowHooks& hooks);

}  // namespace operator_introduction
