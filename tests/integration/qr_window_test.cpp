// "add-hearthline" on a real X display shows the QR window of a fresh
// introduction and ends when the user closes it; "scan-hearthline" without a
// camera ends with the capture error. Screenshots of the QR window at scale
// 1.0 and 1.5 are left in the build folder's screenshots/ for a person to see.
#include <gtest/gtest.h>

#include <QImage>

#include "contacts/display_qr_native.hpp"
#include "platform/qr/decode.hpp"
#include "two_seats.hpp"
#include "x_display.hpp"

namespace {

using namespace std::chrono_literals;
using two_seats::after_banner;
using two_seats::lines;
using two_seats::read_file;

std::filesystem::path screenshots() {
  const auto folder = std::filesystem::path(HEARTHLINE_BINARY).parent_path() / "screenshots";
  std::filesystem::create_directories(folder);
  return folder;
}

// The codes a screenshot shows.
std::vector<std::string> codes_in(const std::filesystem::path& png) {
  QImage image;
  if (!image.load(QString::fromStdString(png.string()))) return {};
  image = image.convertToFormat(QImage::Format_Grayscale8);
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(image.width()) * image.height());
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(grey.data() + static_cast<std::size_t>(y) * image.width(), image.constScanLine(y), image.width());
  std::vector<std::string> out;
  for (const auto& p : hl::qr::decode_grey(grey, image.width(), image.height())) out.emplace_back(p.begin(), p.end());
  return out;
}

class QrWindowRole : public two_seats::TwoSeats {
 protected:
  x_display::Environment seat_environment(const std::string& seat, const x_display::Display& display) const {
    x_display::Environment env(settings_.begin(), settings_.end());
    env["LOCALAPPDATA"] = folder(seat).string();
    env["DISPLAY"] = display.name();
    env["QT_QPA_PLATFORM"] = "xcb";
    return env;
  }
};

TEST_F(QrWindowRole, AddHearthlineShowsTheCodeUntilClosed) {
  x_display::Display display;
  const std::string title(operator_introduction::QR_WINDOW_TITLE);
  for (const char* scale : {"1.0", "1.5"}) {
    SCOPED_TRACE(scale);
    auto env = seat_environment("A", display);
    env["QT_SCALE_FACTOR"] = scale;
    x_display::Child child({HEARTHLINE_BINARY, "add-hearthline"}, env);
    ASSERT_TRUE(child.wait_for("BROWSER_REQUIRED=FALSE\n", 30s)) << child.output();
    const auto window = display.window(title, 10s);
    ASSERT_TRUE(window.has_value()) << "no window titled " << title;
    // The frame, once the window manager has put it around, has the outer size for the code.
    const auto json_of = [&] {
      const auto values = lines(child.output());
      return folder("A") / "Hearthline" / "Introductions" / "Outbound" / (values.at("INTRODUCTION_ID") + ".json");
    };
    const auto code = hl::qr::encode_text(read_file(json_of()));
    ASSERT_TRUE(code.ok());
    const auto expected = operator_introduction::qr_window_size(operator_introduction::native_qr_geometry(code->size())->side);
    // At a fractional scale, logical sizes reach every other device pixel only.
    const int slack = std::string(scale) == "1.0" ? 0 : 2;
    const auto near = [&](const std::optional<std::pair<int, int>>& size) {
      return size && std::abs(size->first - expected.width) <= slack && std::abs(size->second - expected.height) <= slack;
    };
    std::optional<std::pair<int, int>> outer;
    for (int i = 0; i < 50 && !near(outer); ++i) {
      std::this_thread::sleep_for(100ms);
      outer = display.outer_size(*window);
    }
    ASSERT_TRUE(outer.has_value());
    EXPECT_TRUE(near(outer)) << outer->first << "x" << outer->second << " for " << expected.width << "x"
                             << expected.height;
    // Taken privately, then published whole: runs side by side do not mix their pictures.
    const auto shot = std::filesystem::path(server_.data_dir()) / (std::string("qr-window-") + scale + ".png");
    ASSERT_TRUE(display.screenshot(shot.string()));
    const auto kept = screenshots() / shot.filename();
    const auto partial = kept.string() + "." + hl::crypto::uuid_v4();
    std::filesystem::copy_file(shot, partial);
    std::filesystem::rename(partial, kept);
    EXPECT_FALSE(child.wait_exit(200ms).has_value()) << "the role ended before the window was closed";

    ASSERT_TRUE(display.close(title));
    const auto exit_code = child.wait_exit(15s);
    ASSERT_TRUE(exit_code.has_value()) << child.output();
    EXPECT_EQ(*exit_code, 0) << child.output();
    auto values = lines(child.output());
    EXPECT_EQ(after_banner(child.output()),
              "ROLE=add-hearthline\nADD_HEARTHLINE=START\nINTRODUCTION_ID=" + values["INTRODUCTION_ID"] +
                  "\nFROM_SEAT_ID=" + seat_id("A") + "\nINTRODUCTION_EXPIRES_AT_UNIX=" +
                  values["INTRODUCTION_EXPIRES_AT_UNIX"] +
                  "\nNATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n"
                  "HEARTHLINE_QR_DISPLAYED=PASS\nADD_HEARTHLINE=PASS\n");

    // What the screen showed is the stored introduction, byte for byte.
    EXPECT_EQ(codes_in(shot), std::vector<std::string>{read_file(json_of())});
    EXPECT_TRUE(std::filesystem::exists(operator_introduction::native_qr_path(json_of())));
  }
}

TEST_F(QrWindowRole, ScanHearthlineWithoutCameraFails) {
  if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
  const auto run = role("B", {"scan-hearthline"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(after_banner(run.out), "ROLE=scan-hearthline\nSCAN_HEARTHLINE=START\nCAMERA_QR_SCAN=START\n");
  EXPECT_EQ(run.err, "Error: Custom { kind: Other, error: \"CAMERA_NOT_FOUND\" }\n");
}

TEST_F(QrWindowRole, AddHearthlineWithoutDisplayFails) {
  const auto run = role("A", {"add-hearthline"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(after_banner(run.out).ends_with("INTRODUCTION_EXPIRES_AT_UNIX=" +
                                              lines(run.out)["INTRODUCTION_EXPIRES_AT_UNIX"] + "\n"))
      << run.out;
  EXPECT_EQ(run.err, "Error: Custom { kind: Other, error: \"QR_WINDOW_NO_DISPLAY\" }\n");
}

}  // namespace
