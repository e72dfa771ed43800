#include "contacts/scan_hearthline.hpp"

#include <string>
#include <thread>

#include "platform/os/streams.hpp"

namespace operator_introduction {

namespace {

void line(std::string_view text) { hl::os::write_stdout(std::string(text) + "\n"); }

}  // namespace

ScanSeams default_scan_seams() {
  ScanSeams seams;
  seams.open_camera = [] { return hl::camera::open_first_camera(); };
  seams.consent = default_consent();
  seams.now = [] { return std::chrono::steady_clock::now(); };
  seams.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return seams;
}

std::optional<hl::qr::Payload> first_payload(const hl::camera::GreyImage& image) {
  for (auto& payload : hl::qr::decode_grey(image.pixels, image.width, image.height)) {
    if (!payload.empty()) return std::move(payload);
  }
  return std::nullopt;
}

hl::Status scan_hearthline(const ScanSeams& seams) {
  line("SCAN_HEARTHLINE=START");
  line("CAMERA_QR_SCAN=START");
  HL_TRY_ASSIGN(std::unique_ptr<hl::camera::FrameSource> camera, seams.open_camera());
  line("CAMERA_STREAM_OPEN=PASS");
  const auto deadline = seams.now() + seams.limit;
  int bad_frames = 0;
  std::optional<hl::qr::Payload> payload;
  while (!payload) {
    const auto now = seams.now();
    if (now >= deadline) return hl::Error::other(std::string(QR_SCAN_TIMEOUT));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    HL_TRY_ASSIGN(const std::optional<hl::camera::Frame> frame, camera->next_frame(left));
    if (!frame) continue;  // nothing came in time; the deadline decides
    auto grey = hl::camera::to_grey(*frame);
    if (!grey) {
      camera->give_back();
      if (++bad_frames >= BAD_FRAMES_LIMIT) return grey.error();
      continue;
    }
    bad_frames = 0;
    payload = first_payload(*grey);
    camera->give_back();
    if (!payload) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - seams.now());
      seams.sleep(std::min(SCAN_PAUSE, std::max(rest, std::chrono::milliseconds(0))));
    }
  }
  line("QR_PAYLOAD_DECODED=PASS");
  // Another program may want the camera while the user answers.
  camera.reset();
  return receive_invitation_payload(*payload, seams.consent);
}

hl::Status scan_hearthline() { return scan_hearthline(default_scan_seams()); }

}  // namespace operator_introduction
