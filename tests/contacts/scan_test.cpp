#include <gtest/gtest.h>

#include "contacts/inbound_introduction.hpp"
#include "contacts/scan_hearthline.hpp"
#include "fixtures.hpp"
#include "platform/ui/message_box.hpp"
#include "tests/platform/camera/frames.hpp"

namespace {

using namespace std::chrono_literals;
using frames::Script;
using Step = frames::Script::Step;

constexpr std::string_view STARTED = "SCAN_HEARTHLINE=START\nCAMERA_QR_SCAN=START\nCAMERA_STREAM_OPEN=PASS\n";

std::string introduction_text() { return fixtures::file_text(fixtures::signed_introduction("install-seat-a")); }

Step frame(frames::Owned owned) { return Step{std::move(owned), std::nullopt}; }
Step grey(const frames::GreyImage& image) { return frame(frames::grey_frame(image)); }
Step corrupt_jpeg() {
  std::vector<std::uint8_t> bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08};  // cut inside the frame header
  return frame({hl::camera::PixelFormat::Mjpeg, 320, 240, 0, bytes});
}

struct Scan {
  hl::Status status;
  std::string out;
  frames::Record record;
  bool released_before_question = false;
  std::chrono::milliseconds elapsed{0};
};

// Scans a scripted camera on a fake clock; the user answers `answer`.
Scan scan(std::deque<Step> steps, int answer = hl::ui::RESULT_YES, bool camera = true) {
  Scan result;
  frames::FakeClock clock;
  const auto start = clock.now;
  operator_introduction::ScanSeams seams;
  seams.open_camera = [&]() -> hl::Result<std::unique_ptr<hl::camera::FrameSource>> {
    if (!camera) return hl::Error::other("CAMERA_NOT_FOUND");
    return std::unique_ptr<hl::camera::FrameSource>(new Script(clock, result.record, std::move(steps)));
  };
  seams.consent = [&](const std::string&) {
    result.released_before_question = result.record.released;
    return answer;
  };
  seams.now = [&] { return clock.now; };
  seams.sleep = [&](std::chrono::milliseconds d) { clock.now += d; };
  testing::internal::CaptureStdout();
  result.status = operator_introduction::scan_hearthline(seams);
  result.out = testing::internal::GetCapturedStdout();
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - start);
  return result;
}

TEST(CameraScan, IntroductionAfterBlankFramesIsAccepted) {
  fixtures::Seat seat("install-seat-b");
  const auto text = introduction_text();
  const auto code = frames::picture(text);
  const auto s = scan({grey(frames::blank(code.width, code.height)), grey(frames::blank(64, 48, 0)),
                       frame(frames::jpeg_frame(code, 640, 480))});
  ASSERT_TRUE(s.status.ok()) << s.status.error().diagnostic();
  const std::string id = inbound_introduction::contact_id("install-seat-a", "install-seat-b");
  EXPECT_EQ(s.out, std::string(STARTED) +
                       "QR_PAYLOAD_DECODED=PASS\nREMOTE_INTRODUCTION_VERIFIED=TRUE\nINTRODUCING_SEAT_ID=install-seat-a\n"
                       "INTRODUCTION_ID=intro-1\nCONTACT_ID=" + id +
                       "\nACCEPTED_BY_SEAT_ID=install-seat-b\nINTRODUCING_SEAT_ID=install-seat-a\nRELATIONSHIP_PATH=" +
                       (seat.data() / "Contacts" / (id + ".json")).string() +
                       "\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE\nSCAN_HEARTHLINE_ACCEPT=PASS\n");
  EXPECT_EQ(s.record.delivered, 3);
  EXPECT_EQ(s.record.waits[1], 120s - 33ms - 40ms);
  EXPECT_TRUE(s.released_before_question);
  // The stored payload is the code's bytes, unchanged.
  const auto inbound = seat.data() / "Introductions" / "Inbound";
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(inbound), {}), 1);
  EXPECT_EQ(fixtures::read_file(std::filesystem::directory_iterator(inbound)->path()), text);
}

TEST(CameraScan, FreshSeatAcceptsAScannedIntroduction) {
  fixtures::Seat seat("");  // has run nothing before
  const auto s = scan({grey(frames::picture(introduction_text()))});
  ASSERT_TRUE(s.status.ok()) << s.status.error().diagnostic();
  std::string own = fixtures::read_file(seat.data() / "Beta" / "installation-id.txt");
  ASSERT_TRUE(own.starts_with("install-")) << own;
  own.pop_back();
  EXPECT_NE(s.out.find("\nACCEPTED_BY_SEAT_ID=" + own + "\n"), std::string::npos) << s.out;
  EXPECT_TRUE(std::filesystem::exists(seat.data() / "Contacts" /
                                      (inbound_introduction::contact_id("install-seat-a", own) + ".json")));
}

TEST(CameraScan, EmptyPayloadsAreSkippedAndTheFirstNonEmptyCodeIsTaken) {
  fixtures::Seat seat("install-seat-b");
  const auto text = introduction_text();
  const auto empty = frames::picture("");
  const auto s = scan({grey(empty), grey(frames::two_pictures("", text))}, hl::ui::RESULT_NO);
  ASSERT_TRUE(s.status.ok()) << s.status.error().diagnostic();
  EXPECT_EQ(s.record.delivered, 2);
  EXPECT_TRUE(s.out.ends_with("INTRODUCTION_DECLINED=TRUE\nSCAN_HEARTHLINE_DECLINE=PASS\n")) << s.out;
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Contacts"));

  // Of two codes with payloads, the decoder's first is the one taken in: the left one here.
  fixtures::Seat other("install-seat-c");
  const auto two = frames::two_pictures("[1]", "[2]");
  const auto order = operator_introduction::first_payload(two);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(std::string(order->begin(), order->end()), "[1]");
  const auto t = scan({grey(two), grey(frames::picture(text))});
  ASSERT_FALSE(t.status.ok());  // JSON, but no introduction
  EXPECT_EQ(t.status.error().kind(), hl::Error::Kind::Json) << t.status.error().diagnostic();
  EXPECT_EQ(t.record.delivered, 1);
  const auto inbound = other.data() / "Introductions" / "Inbound";
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(inbound), {}), 1);
  EXPECT_EQ(fixtures::read_file(std::filesystem::directory_iterator(inbound)->path()), "[1]");
}

TEST(CameraScan, BadFramesAreSkippedUntilThirtyInARow) {
  fixtures::Seat seat("install-seat-b");
  const auto code = frames::picture(introduction_text());
  std::deque<Step> steps;
  for (int i = 0; i < 29; ++i) steps.push_back(corrupt_jpeg());
  steps.push_back(grey(frames::blank(50, 50)));  // a good frame starts the count again
  for (int i = 0; i < 29; ++i) steps.push_back(corrupt_jpeg());
  steps.push_back(grey(code));
  auto s = scan(steps);
  ASSERT_TRUE(s.status.ok()) << s.status.error().diagnostic();
  EXPECT_EQ(s.record.delivered, 60);

  steps.clear();
  for (int i = 0; i < 30; ++i) steps.push_back(corrupt_jpeg());
  steps.push_back(grey(code));
  s = scan(steps);
  ASSERT_FALSE(s.status.ok());
  EXPECT_TRUE(s.status.error().text().starts_with("CAMERA_FRAME_INVALID:")) << s.status.error().text();
  EXPECT_EQ(s.record.delivered, 30);
  EXPECT_EQ(s.out, STARTED);
  EXPECT_TRUE(s.record.released);
}

TEST(CameraScan, TimeOutAtTheDeadline) {
  fixtures::Seat seat("install-seat-b");
  // A camera that stalls from the start: every wait is cut to the time left,
  // so the scan ends at the deadline exactly.
  auto s = scan({});
  ASSERT_FALSE(s.status.ok());
  EXPECT_TRUE(s.status.error().is(hl::Error::Kind::Other, "QR_SCAN_TIMEOUT"));
  EXPECT_EQ(s.elapsed, 120s);
  EXPECT_EQ(s.out, STARTED);
  ASSERT_EQ(s.record.waits.size(), 1u);
  EXPECT_EQ(s.record.waits[0], 120s);
  EXPECT_TRUE(s.record.released);

  // Blank frames for the whole time, then a stall: each wait is what is left.
  std::deque<Step> steps;
  for (int i = 0; i < 100; ++i) steps.push_back(grey(frames::blank(40, 40)));
  s = scan(steps);
  EXPECT_TRUE(s.status.error().is(hl::Error::Kind::Other, "QR_SCAN_TIMEOUT"));
  EXPECT_EQ(s.elapsed, 120s);
  EXPECT_EQ(s.record.delivered, 100);
  ASSERT_EQ(s.record.waits.size(), 101u);
  EXPECT_EQ(s.record.waits.back(), 120s - 100 * (33ms + 40ms));

  // Frames coming all the time: at most one frame and pause beyond the deadline.
  steps.clear();
  for (int i = 0; i < 2000; ++i) steps.push_back(grey(frames::blank(8, 8)));
  s = scan(steps);
  EXPECT_TRUE(s.status.error().is(hl::Error::Kind::Other, "QR_SCAN_TIMEOUT"));
  EXPECT_GE(s.elapsed, 120s);
  EXPECT_LE(s.elapsed, 120s + 33ms);
}

TEST(CameraScan, CameraAndStreamFailuresEndTheScan) {
  fixtures::Seat seat("install-seat-b");
  auto s = scan({}, hl::ui::RESULT_YES, false);
  ASSERT_FALSE(s.status.ok());
  EXPECT_TRUE(s.status.error().is(hl::Error::Kind::Other, "CAMERA_NOT_FOUND"));
  EXPECT_EQ(s.out, "SCAN_HEARTHLINE=START\nCAMERA_QR_SCAN=START\n");

  s = scan({grey(frames::blank(10, 10)), Step{std::nullopt, hl::Error::os(EIO, "VIDIOC_DQBUF")}});
  ASSERT_FALSE(s.status.ok());
  EXPECT_EQ(s.status.error().os_code(), EIO);
  EXPECT_EQ(s.out, STARTED);
  EXPECT_TRUE(s.record.released);
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Introductions"));
}

}  // namespace
