#include <gtest/gtest.h>

#include <qrcodegen.hpp>

#include "contacts/introduction_client.hpp"
#include "platform/qr/qr.hpp"

namespace {

// The same code as the library builds for one segment of the narrowest mode.
qrcodegen::QrCode reference(const std::string& text) {
  return qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
}

TEST(Qr, MatchesLibrarySegmentationForEachMode) {
  for (const std::string& text : std::vector<std::string>{"0123456789", "HELLO WORLD $%*+-./:", R"({"a":"b"})",
                                 std::string(300, 'x'), std::string("caf\xC3\xA9")}) {
    auto code = hl::qr::encode_text(text);
    ASSERT_TRUE(code.ok()) << text;
    const auto expected = reference(text);
    ASSERT_EQ(code->size(), expected.getSize()) << text;
    for (int y = 0; y < code->size(); ++y)
      for (int x = 0; x < code->size(); ++x)
        ASSERT_EQ(code->dark(x, y), expected.getModule(x, y)) << text << " at " << x << "," << y;
  }
}

TEST(Qr, SmallestVersionAndBoostedLevel) {
  // 14 bytes fit version 1 at level M; level Q holds only 11 bytes, so the level stays M.
  auto code = hl::qr::encode_text(std::string(14, 'a'));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->version(), 1);
  EXPECT_EQ(reference(std::string(14, 'a')).getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
  // 7 bytes also fit level H in version 1: raised to H.
  EXPECT_EQ(reference(std::string(7, 'a')).getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::HIGH);
  EXPECT_EQ(hl::qr::encode_text(std::string(7, 'a'))->version(), 1);
}

TEST(Qr, TooLongForVersion40) {
  // Version 40 at level M holds 2331 bytes.
  EXPECT_TRUE(hl::qr::encode_text(std::string(2331, 'a')).ok());
  auto too_long = hl::qr::encode_text(std::string(2332, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text(), hl::qr::kDataTooLong);
  EXPECT_EQ(introduction_client::qr_svg(std::string(2332, 'a')).error().text(),
            "INTRODUCTION_QR_PAYLOAD_TOO_LARGE");
}

TEST(Qr, SvgDrawing) {
  // 20 bytes need version 2: 25 modules.
  const std::string text(20, 'z');
  auto code = hl::qr::encode_text(text);
  ASSERT_TRUE(code.ok());
  ASSERT_EQ(code->size(), 25);
  auto svg = introduction_client::qr_svg(text);
  ASSERT_TRUE(svg.ok());
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 33 33\" width=\"768\" height=\"768\" "
      "shape-rendering=\"crispEdges\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<path d=\"M4,4h1v1h-1zM5,4h1v1h-1z";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  EXPECT_TRUE(svg->ends_with("\" fill=\"black\"/>\n</svg>\n"));
  std::size_t dark = 0;
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 25; ++x) dark += code->dark(x, y);
  std::size_t pieces = 0;
  for (std::size_t at = svg->find("h1v1h-1z"); at != std::string::npos; at = svg->find("h1v1h-1z", at + 1))
    ++pieces;
  EXPECT_EQ(pieces, dark);
}

}  // namespace
