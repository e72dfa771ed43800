#include "platform/text/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"gr\xc3\xbc\xc3\x9f", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"a\xff", false},
      {"\0"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::text::valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalInvalidParts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82z", "\xef\xbf\xbdz"},            // one truncated sequence, one U+FFFD
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // C0 is never valid: two
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::text::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\fa b\n", "a b"},
      {"\xc2\xa0name\xe3\x80\x80", "name"},                        // U+00A0, U+3000
      {"\xe2\x80\xa8x\xe2\x80\xaf", "x"},                          // U+2028, U+202F
      {"\xc2\x85x\xe1\x9a\x80", "x"},                              // U+0085, U+1680
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not White_Space
      {"x\xff ", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::text::trim(c.in), c.out) << c.in;
  EXPECT_TRUE(hl::text::blank(" \xe2\x80\x83 "));
  EXPECT_FALSE(hl::text::blank(" . "));
}

TEST(Lower, FullCaseMapping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"VOICE-UI", "voice-ui"},
      {"\xc3\x84rger", "\xc3\xa4rger"},          // Ä
      {"\xc4\xb0", "i\xcc\x87"},                 // İ grows to i + U+0307
      {"\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},  // final sigma
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},  // non-final sigma
      {"ISTANBUL", "istanbul"},                  // no Turkish rules
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::text::to_lower(c.in), c.out) << c.in;
}

TEST(Utf16, RoundTripAndSurrogates) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::u16string wide = hl::text::to_utf16(text);
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(hl::text::from_utf16(wide), text);
  EXPECT_EQ(hl::text::from_utf16(u"x\xd800y"), "x\xef\xbf\xbdy");
  EXPECT_EQ(hl::text::to_utf16("\xff"), u"\ufffd");
  EXPECT_EQ(hl::text::char_count(text), 4u);
}

}  // namespace
