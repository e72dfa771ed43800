#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frames.hpp"
#include "platform/camera/camera.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/qr/decode.hpp"
#include "tests/contacts/fixtures.hpp"

namespace {

using hl::camera::FormatOption;
using hl::camera::PixelFormat;

std::string introduction_text() { return fixtures::file_text(fixtures::signed_introduction("install-seat-a")); }

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> decoded(const hl::camera::GreyImage& image) {
  std::vector<std::string> out;
  for (const auto& payload : hl::qr::decode_grey(image.pixels, image.width, image.height)) out.push_back(as_text(payload));
  return out;
}

TEST(Greyscale, EveryFormatDecodesAnIntroduction) {
  const std::string text = introduction_text();
  const auto picture = frames::picture(text);
  struct Case {
    const char* name;
    PixelFormat format;
    std::size_t padding;
    std::size_t bytes_per_pixel;
    bool mean;  // RGB and BGR: the mean of the channels
  };
  const Case cases[] = {
      {"GREY", PixelFormat::Grey, 0, 1, false},   {"GREY padded", PixelFormat::Grey, 13, 1, false},
      {"YUYV", PixelFormat::Yuyv, 0, 2, false},   {"YUYV padded", PixelFormat::Yuyv, 64, 2, false},
      {"NV12", PixelFormat::Nv12, 0, 1, false},   {"NV12 padded", PixelFormat::Nv12, 32, 1, false},
      {"RGB24", PixelFormat::Rgb24, 0, 3, true},  {"RGB24 padded", PixelFormat::Rgb24, 5, 3, true},
      {"BGR24", PixelFormat::Bgr24, 0, 3, true},  {"BGR24 padded", PixelFormat::Bgr24, 7, 3, true},
  };
  for (const Case& c : cases) {
    const auto bytes = frames::raw(picture, c.format, c.padding);
    const hl::camera::Frame frame{c.format, picture.width, picture.height,
                                  c.padding == 0 ? 0 : picture.width * c.bytes_per_pixel + c.padding, bytes};
    const auto grey = hl::camera::to_grey(frame);
    ASSERT_TRUE(grey.ok()) << c.name << ": " << grey.error().display();
    ASSERT_EQ(grey->width, picture.width) << c.name;
    ASSERT_EQ(grey->height, picture.height) << c.name;
    auto expected = picture.pixels;
    if (c.mean)
      for (auto& p : expected) p = frames::mean_of(p);
    EXPECT_EQ(grey->pixels, expected) << c.name;
    EXPECT_EQ(decoded(*grey), std::vector<std::string>{text}) << c.name;
  }

  // MJPEG: lossy, so only the payload and the size are compared.
  const auto jpeg = frames::jpeg_frame(picture);
  const auto grey = hl::camera::to_grey(jpeg.frame());
  ASSERT_TRUE(grey.ok()) << grey.error().display();
  EXPECT_EQ(grey->width, picture.width);
  EXPECT_EQ(grey->height, picture.height);
  EXPECT_EQ(decoded(*grey), std::vector<std::string>{text});
}

TEST(Greyscale, ShortAndMisshapenFramesAreErrors) {
  const auto picture = frames::blank(40, 30);
  const auto bytes = frames::raw(picture, PixelFormat::Yuyv, 0);
  struct Case {
    const char* name;
    hl::camera::Frame frame;
    std::string_view reason;
  };
  const std::span<const std::uint8_t> all(bytes);
  const Case cases[] = {
      {"one byte short", {PixelFormat::Yuyv, 40, 30, 0, all.first(all.size() - 1)}, "frame shorter than its size"},
      {"pitch below a row", {PixelFormat::Yuyv, 40, 30, 79, all}, "row pitch shorter than a row"},
      {"padding claimed but absent", {PixelFormat::Yuyv, 40, 30, 96, all}, "frame shorter than its size"},
      {"no width", {PixelFormat::Grey, 0, 30, 0, all}, "frame size out of range"},
      {"negative height", {PixelFormat::Grey, 40, -1, 0, all}, "frame size out of range"},
      {"empty buffer", {PixelFormat::Rgb24, 40, 30, 0, {}}, "frame shorter than its size"},
      {"flagged by the driver, bytes complete", {PixelFormat::Yuyv, 40, 30, 0, all, true},
       "buffer flagged as an error by the driver"},
      {"flagged by the driver, nothing filled", {PixelFormat::Rgb24, 40, 30, 0, {}, true},
       "buffer flagged as an error by the driver"},
  };
  for (const Case& c : cases) {
    const auto grey = hl::camera::to_grey(c.frame);
    ASSERT_FALSE(grey.ok()) << c.name;
    EXPECT_EQ(grey.error().text(), "CAMERA_FRAME_INVALID:" + std::string(c.reason)) << c.name;
  }
  // The last row needs no padding after it.
  const auto padded = frames::raw(picture, PixelFormat::Grey, 8);
  const hl::camera::Frame trimmed{PixelFormat::Grey, 40, 30, 48, std::span(padded).first(padded.size() - 8)};
  EXPECT_TRUE(hl::camera::to_grey(trimmed).ok());
}

TEST(Greyscale, JpegFramesAreCheckedBeforeDecoding) {
  const auto picture = frames::picture("{}", 4);
  const auto jpeg = frames::jpeg(picture);

  // Larger than negotiated: refused (the header is read, nothing is decoded).
  auto grey = hl::camera::to_grey({PixelFormat::Mjpeg, picture.width - 1, picture.height, 0, jpeg});
  ASSERT_FALSE(grey.ok());
  EXPECT_EQ(grey.error().text(), "CAMERA_FRAME_INVALID:JPEG image larger than the negotiated frame");
  grey = hl::camera::to_grey({PixelFormat::Mjpeg, picture.width, picture.height - 1, 0, jpeg});
  EXPECT_FALSE(grey.ok());

  // Smaller than negotiated: the JPEG's own size is the picture's.
  grey = hl::camera::to_grey({PixelFormat::Mjpeg, picture.width + 100, picture.height + 60, 0, jpeg});
  ASSERT_TRUE(grey.ok()) << grey.error().display();
  EXPECT_EQ(grey->width, picture.width);
  EXPECT_EQ(grey->height, picture.height);
  EXPECT_EQ(grey->pixels.size(), static_cast<std::size_t>(picture.width) * picture.height);
  EXPECT_EQ(decoded(*grey), std::vector<std::string>{"{}"});

  // Broken data comes back as an error, never as an exit or a print.
  std::vector<std::uint8_t> garbage(500);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::vector<std::uint8_t> tables_only{0xFF, 0xD8, 0xFF, 0xD9};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string_view starts;
  };
  const Case cases[] = {
      {"garbage", garbage, "CAMERA_FRAME_INVALID:Not a JPEG file"},
      {"empty", {}, "CAMERA_FRAME_INVALID:"},
      {"no image", tables_only, "CAMERA_FRAME_INVALID:no image in the JPEG file"},
      {"header only", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20), "CAMERA_FRAME_INVALID:"},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    grey = hl::camera::to_grey({PixelFormat::Mjpeg, 640, 480, 0, c.bytes});
    ASSERT_FALSE(grey.ok()) << c.name;
    EXPECT_TRUE(grey.error().text().starts_with(c.starts)) << c.name << ": " << grey.error().text();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Decoder, TwoCodesAndAnEmptyOne) {
  const auto two = frames::two_pictures("{\"a\":1}", "[2]");
  auto found = decoded(two);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"[2]", "{\"a\":1}"}));

  // A code without data is read, as an empty payload.
  EXPECT_EQ(decoded(frames::picture("")), std::vector<std::string>{""});
  EXPECT_TRUE(decoded(frames::blank(200, 200)).empty());
  // A buffer shorter than its size holds nothing.
  const auto picture = frames::picture("x");
  EXPECT_TRUE(hl::qr::decode_grey(std::span(picture.pixels).first(picture.pixels.size() - 1), picture.width,
                                  picture.height)
                  .empty());
}

TEST(FormatChoice, FastestThenLargestThenFirst) {
  using F = FormatOption;
  struct Case {
    const char* name;
    std::vector<F> options;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"highest rate wins over size",
       {{PixelFormat::Mjpeg, 1920, 1080, 1, 15}, {PixelFormat::Yuyv, 640, 480, 1, 30}},
       1},
      {"equal rate: largest picture",
       {{PixelFormat::Yuyv, 640, 480, 1, 30}, {PixelFormat::Mjpeg, 1280, 720, 1, 30}, {PixelFormat::Nv12, 320, 240, 1, 30}},
       1},
      {"rates compared as fractions",
       {{PixelFormat::Mjpeg, 1280, 720, 1001, 30000}, {PixelFormat::Yuyv, 640, 480, 1, 30}},
       1},
      {"equal rate and size: first listed",
       {{PixelFormat::Mjpeg, 640, 480, 1, 30}, {PixelFormat::Yuyv, 640, 480, 2, 60}},
       0},
      {"unknown rate loses",
       {{PixelFormat::Mjpeg, 1920, 1080, 0, 0}, {PixelFormat::Grey, 160, 120, 1, 5}},
       1},
      {"all unknown: largest",
       {{PixelFormat::Grey, 160, 120, 0, 0}, {PixelFormat::Rgb24, 320, 240, 0, 0}},
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(hl::camera::choose_format(c.options), c.chosen) << c.name;
}

TEST(Capture, NoCaptureNodeIsNoCamera) {
  const auto folder = std::filesystem::temp_directory_path() / ("hl-camera-" + hl::crypto::uuid_v4());
  std::filesystem::create_directories(folder);
  auto opened = hl::camera::open_first_camera(folder);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(hl::Error::Kind::Other, "CAMERA_NOT_FOUND"));

  // Nodes that do not capture (here plain files) and other names are passed over.
  for (const char* name : {"video0", "video12", "videox", "video", "media0"}) std::ofstream(folder / name) << "x";
  opened = hl::camera::open_first_camera(folder);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(hl::Error::Kind::Other, "CAMERA_NOT_FOUND"));
  std::filesystem::remove_all(folder);
}

}  // namespace
