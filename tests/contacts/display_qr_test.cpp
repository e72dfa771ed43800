#include <gtest/gtest.h>

#include <QWidget>

#include "contacts/display_qr_native.hpp"
#include "fixtures.hpp"
#include "platform/qr/decode.hpp"

namespace {

using operator_introduction::native_qr_bitmap;
using operator_introduction::native_qr_geometry;

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Modules of a given size: dark where (row + column) is divisible by three, so
// that (0, 0) is dark and (1, 0) light.
hl::qr::Code pattern(int n) {
  std::vector<bool> modules(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) modules[static_cast<std::size_t>(r) * n + c] = (r + c) % 3 == 0;
  return hl::qr::Code(n, std::move(modules));
}

// The pixel at (x, y from the top), as the bitmap's blue, green and red bytes.
std::array<std::uint8_t, 3> pixel(const std::vector<std::uint8_t>& bmp, int x, int y) {
  const int side = static_cast<int>(u32(bmp, 18));
  const std::size_t stride = (3 * side + 3) / 4 * 4;
  const std::size_t at = 54 + (side - 1 - y) * stride + 3 * x;
  return {bmp[at], bmp[at + 1], bmp[at + 2]};
}

// The bitmap's pixels as a top-down greyscale image, read back with the decoder.
std::vector<std::string> decode_bitmap(const std::vector<std::uint8_t>& bmp) {
  const int side = static_cast<int>(u32(bmp, 18));
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) grey[static_cast<std::size_t>(y) * side + x] = pixel(bmp, x, y)[0];
  std::vector<std::string> out;
  for (const auto& p : hl::qr::decode_grey(grey, side, side)) out.emplace_back(p.begin(), p.end());
  return out;
}

TEST(NativeQrBitmap, GeometryBySize) {
  struct Case {
    std::int32_t n;
    std::int32_t m, scale, side, stride;
    std::uint32_t image, file;
  };
  const Case cases[] = {
      {21, 29, 26, 754, 2264, 1707056, 1707110},
      {25, 33, 23, 759, 2280, 1730520, 1730574},
      {29, 37, 20, 740, 2220, 1642800, 1642854},
      {177, 185, 4, 740, 2220, 1642800, 1642854},
      {760, 768, 1, 768, 2304, 1769472, 1769526},
      {-7, 1, 768, 768, 2304, 1769472, 1769526},
  };
  for (const Case& c : cases) {
    const auto g = native_qr_geometry(c.n);
    ASSERT_TRUE(g.ok()) << c.n;
    EXPECT_EQ(g->with_quiet_zone, c.m) << c.n;
    EXPECT_EQ(g->scale, c.scale) << c.n;
    EXPECT_EQ(g->side, c.side) << c.n;
    EXPECT_EQ(g->stride, c.stride) << c.n;
    EXPECT_EQ(g->image_size, c.image) << c.n;
    EXPECT_EQ(g->file_size, c.file) << c.n;
  }
  struct Refusal {
    std::int32_t n;
    std::string_view code;
  };
  const Refusal refusals[] = {{-8, "NATIVE_QR_DIMENSION_INVALID"},
                              {-100, "NATIVE_QR_DIMENSION_INVALID"},
                              {2147483647, "NATIVE_QR_DIMENSION_INVALID"},
                              {761, "NATIVE_QR_SCALE_INVALID"}};
  for (const Refusal& r : refusals) {
    const auto g = native_qr_geometry(r.n);
    ASSERT_FALSE(g.ok()) << r.n;
    EXPECT_EQ(g.error().text(), r.code) << r.n;
  }
  EXPECT_EQ(operator_introduction::qr_window_size(754).width, 786);
  EXPECT_EQ(operator_introduction::qr_window_size(754).height, 826);
}

TEST(NativeQrBitmap, HeaderAndPixelsBySize) {
  for (int n : {21, 25, 29, 177}) {
    SCOPED_TRACE(n);
    const auto bmp = native_qr_bitmap(pattern(n));
    ASSERT_TRUE(bmp.ok());
    const auto g = *native_qr_geometry(n);
    const std::vector<std::uint8_t>& b = *bmp;
    ASSERT_EQ(b.size(), g.file_size);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    const std::pair<std::size_t, std::uint32_t> fields32[] = {
        {2, g.file_size}, {6, 0}, {10, 54}, {14, 40}, {18, static_cast<std::uint32_t>(g.side)},
        {22, static_cast<std::uint32_t>(g.side)}, {30, 0}, {34, g.image_size}, {38, 2835}, {42, 2835}, {46, 0},
        {50, 0}};
    for (const auto& [at, value] : fields32) EXPECT_EQ(u32(b, at), value) << "offset " << at;
    EXPECT_EQ(u16(b, 26), 1);
    EXPECT_EQ(u16(b, 28), 24);

    // The file's first row is the image's bottom row: quiet zone, all white; row filling is zero.
    for (int x = 0; x < 3 * g.side; ++x) ASSERT_EQ(b[54 + x], 255) << x;
    for (int x = 3 * g.side; x < g.stride; ++x) ASSERT_EQ(b[54 + x], 0) << x;
    // Module (0, 0) is dark from x = 4 * scale and image row 4 * scale; (1, 0) is light.
    const int q = 4 * g.scale;
    using P = std::array<std::uint8_t, 3>;
    EXPECT_EQ(pixel(b, q, q), (P{0, 0, 0}));
    EXPECT_EQ(pixel(b, q + g.scale - 1, q + g.scale - 1), (P{0, 0, 0}));
    EXPECT_EQ(pixel(b, q - 1, q), (P{255, 255, 255}));
    EXPECT_EQ(pixel(b, q, q - 1), (P{255, 255, 255}));
    EXPECT_EQ(pixel(b, q + g.scale, q), (P{255, 255, 255}));
    EXPECT_EQ(pixel(b, q + 3 * g.scale, q), (P{0, 0, 0}));
    // The last module (n - 1, n - 1) follows the pattern, then the quiet zone.
    const bool last_dark = (2 * (n - 1)) % 3 == 0;
    const int end = q + n * g.scale;
    EXPECT_EQ(pixel(b, end - 1, end - 1)[0], last_dark ? 0 : 255);
    EXPECT_EQ(pixel(b, end, end - 1)[0], 255);
    EXPECT_EQ(pixel(b, g.side - 1, 0)[0], 255);
  }
}

TEST(NativeQrBitmap, PathBesideTheIntroduction) {
  using operator_introduction::native_qr_path;
  const std::pair<const char*, const char*> cases[] = {
      {"/x/intro-1.json", "/x/intro-1.native-qr.bmp"},
      {"/x/intro-1", "/x/intro-1.native-qr.bmp"},
      {"/x/a.b.json", "/x/a.b.native-qr.bmp"},
      {"rel.txt", "rel.native-qr.bmp"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(native_qr_path(in), std::filesystem::path(out)) << in;
}

struct Shown {
  hl::Status status;
  std::string out;
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = false;
};

// Shows the window offscreen and closes it as a user would, once it is up.
Shown display(const std::filesystem::path& path) {
  Shown shown;
  operator_introduction::QrWindowHooks hooks;
  hooks.offscreen = true;
  hooks.shown = [&shown](QWidget& window) {
    shown.title = window.windowTitle().toStdString();
    shown.width = window.frameGeometry().width();
    shown.height = window.frameGeometry().height();
    shown.visible = window.isVisible();
    window.close();
  };
  testing::internal::CaptureStdout();
  shown.status = operator_introduction::display_qr_native(path, hooks);
  shown.out = testing::internal::GetCapturedStdout();
  return shown;
}

TEST(QrWindow, ShowsTheIntroductionAndKeepsItsBitmap) {
  fixtures::Seat seat;
  const std::string text = fixtures::file_text(fixtures::signed_introduction("install-seat-a"));
  const auto path = seat.data() / "Introductions" / "Outbound" / "intro-1.json";
  fixtures::write_file(path, text);

  const Shown first = display(path);
  ASSERT_TRUE(first.status.ok()) << first.status.error().diagnostic();
  EXPECT_EQ(first.out, "NATIVE_QR_WINDOW=OPEN\nBROWSER_REQUIRED=FALSE\nNATIVE_QR_WINDOW=CLOSED\n");
  EXPECT_EQ(first.title, "Hearthline - Scan this QR");
  EXPECT_TRUE(first.visible);

  const auto bitmap_path = seat.data() / "Introductions" / "Outbound" / "intro-1.native-qr.bmp";
  const std::string file = fixtures::read_file(bitmap_path);
  const std::vector<std::uint8_t> bmp(file.begin(), file.end());
  const auto code = hl::qr::encode_text(text);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(bmp, *native_qr_bitmap(*code));
  EXPECT_EQ(decode_bitmap(bmp), std::vector<std::string>{text});
  // The frame, as the platform draws it, has the outer size.
  const auto size = operator_introduction::qr_window_size(native_qr_geometry(code->size())->side);
  EXPECT_EQ(first.width, size.width);
  EXPECT_EQ(first.height, size.height);

  // The bitmap exists now: the same introduction cannot be shown again.
  const Shown second = display(path);
  ASSERT_FALSE(second.status.ok());
  EXPECT_TRUE(second.status.error().already_exists()) << second.status.error().diagnostic();
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(fixtures::read_file(bitmap_path), file);
}

TEST(QrWindow, TextIsReadAsBytes) {
  fixtures::Seat seat;
  // A NUL byte is valid UTF-8 and part of the code.
  const std::string text("{\"a\":\"b\0c\"}", 11);
  const auto path = seat.root() / "nul.json";
  fixtures::write_file(path, text);
  const Shown shown = display(path);
  ASSERT_TRUE(shown.status.ok()) << shown.status.error().diagnostic();
  const std::string file = fixtures::read_file(seat.root() / "nul.native-qr.bmp");
  EXPECT_EQ(decode_bitmap(std::vector<std::uint8_t>(file.begin(), file.end())), std::vector<std::string>{text});
}

TEST(QrWindow, RefusalsPrintNothing) {
  fixtures::Seat seat;
  struct Case {
    const char* name;
    std::string bytes;  // written unless empty
    std::string_view code;  // Other error; empty: the system's "not found"
    bool bitmap;  // written before the failure
  };
  const Case cases[] = {
      {"missing", "", "", false},
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", "NATIVE_QR_TEXT_NOT_UTF8", false},
      {"lone continuation byte", "\x80", "NATIVE_QR_TEXT_NOT_UTF8", false},
      {"too long for a code", std::string(2954, '{'), "NATIVE_QR_PAYLOAD_TOO_LARGE", false},
  };
  for (const Case& c : cases) {
    const auto path = seat.root() / (std::string(c.name) + ".json");
    if (!c.bytes.empty()) fixtures::write_file(path, c.bytes);
    const Shown shown = display(path);
    ASSERT_FALSE(shown.status.ok()) << c.name;
    if (c.code.empty()) {
      EXPECT_TRUE(shown.status.error().not_found()) << c.name;
    } else {
      EXPECT_TRUE(shown.status.error().is(hl::Error::Kind::Other, c.code)) << c.name << ": "
                                                                           << shown.status.error().diagnostic();
    }
    EXPECT_EQ(shown.out, "") << c.name;
    EXPECT_EQ(std::filesystem::exists(operator_introduction::native_qr_path(path)), c.bitmap) << c.name;
  }

  // Where nobody could close the window it is not shown (the role would never end).
  const auto path = seat.root() / "headless.json";
  fixtures::write_file(path, "{}");
  testing::internal::CaptureStdout();
  const auto status = operator_introduction::display_qr_native(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is(hl::Error::Kind::Other, "QR_WINDOW_NO_DISPLAY"));
}

}  // namespace
