// The camera scan of "scan-hearthline": frames from the first camera until a
// QR code with a payload turns up or the time is over, then the intake. Runs
// on the calling thread; every frame wait is bounded by the time left, and the
// camera is released before the intake asks the user anything.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "contacts/operator_introduction.hpp"
#include "platform/camera/camera.hpp"
#include "platform/qr/decode.hpp"
#include "platform/result/result.hpp"

namespace operator_introduction {

inline constexpr std::chrono::seconds SCAN_LIMIT{120};
inline constexpr std::chrono::milliseconds SCAN_PAUSE{40};
// Frames that cannot be converted are skipped, up to this many in a row.
inline constexpr int BAD_FRAMES_LIMIT = 30;

struct ScanSeams {
  std::function<hl::Result<std::unique_ptr<hl::camera::FrameSource>>()> open_camera;
  Consent consent;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds limit = SCAN_LIMIT;
};

// The first camera, the platform's question box and the steady clock.
ScanSeams default_scan_seams();

hl::Status scan_hearthline(const ScanSeams& seams);

// The first non-empty payload among the codes in the image, in the decoder's order.
std::optional<hl::qr::Payload> first_payload(const hl::camera::GreyImage& image);

}  // namespace operator_introduction
