#include <gtest/gtest.h>

#include <filesystem>

#include "contacts/invitation_text.hpp"
#include "fixtures.hpp"

namespace {

using invitation_text::Bytes;

std::string code_of(const hl::Error& e) { return e.display(); }

std::string encoded(std::size_t n) {
  Bytes payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return *invitation_text::encode(payload);
}

TEST(InvitationText, RoundTripAtEveryLength) {
  for (std::size_t n = 1; n <= invitation_text::PAYLOAD_LIMIT; n += (n < 300 ? 1 : 997)) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i ^ n);
    auto text = invitation_text::encode(payload);
    ASSERT_TRUE(text.ok()) << n;
    auto back = invitation_text::decode(*text);
    ASSERT_TRUE(back.ok()) << n;
    ASSERT_EQ(*back, payload) << n;
  }
  auto last = invitation_text::decode(encoded(invitation_text::PAYLOAD_LIMIT));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->size(), invitation_text::PAYLOAD_LIMIT);
}

TEST(InvitationText, EncodeSizeLimits) {
  EXPECT_EQ(code_of(invitation_text::encode(Bytes{}).error()), "INVITATION_SIZE_INVALID");
  EXPECT_EQ(code_of(invitation_text::encode(Bytes(65537, 1)).error()), "INVITATION_SIZE_INVALID");
  EXPECT_TRUE(invitation_text::encode(Bytes(65536, 1)).ok());
  EXPECT_EQ(*invitation_text::encode(Bytes{'{', '}'}), "HEARTHLINE-INVITATION-V1:e30=");
}

TEST(InvitationText, DecodeRefusals) {
  const std::string good = "HEARTHLINE-INVITATION-V1:e30=";
  std::string lines = encoded(3000);
  for (std::size_t at = 25 + 76; at < lines.size(); at += 78) lines.insert(at, "\r\n");
  const struct {
    const char* name;
    std::string text;
    std::string expected;  // "" when it decodes
  } cases[] = {
      {"plain", good, ""},
      {"surroundings", "  \xEF\xBB\xBF\xEF\xBB\xBF " + good + "\r\n\n", ""},
      {"76-column lines", lines, ""},
      {"inner space", "HEARTHLINE-INVITATION-V1: e3\t0=", ""},
      {"vertical tab inside", "HEARTHLINE-INVITATION-V1:e3\v0=", "INVITATION_ENCODING_INVALID"},
      {"empty", "", "INVITATION_EMPTY"},
      {"only marks", " \xEF\xBB\xBF \n", "INVITATION_EMPTY"},
      {"lower-case prefix", "hearthline-invitation-v1:e30=", "NOT_AN_HEARTHLINE_INVITATION"},
      {"short", "HEARTH", "NOT_AN_HEARTHLINE_INVITATION"},
      {"prefix alone", "HEARTHLINE-INVITATION-V1:", "INVITATION_SIZE_INVALID"},
      {"padding missing", "HEARTHLINE-INVITATION-V1:e30", "INVITATION_ENCODING_INVALID"},
      {"padding extra", "HEARTHLINE-INVITATION-V1:e30==", "INVITATION_ENCODING_INVALID"},
      {"leftover bits", "HEARTHLINE-INVITATION-V1:e31=", "INVITATION_ENCODING_INVALID"},
      {"too many bytes", encoded(65536).substr(0, 25) + hl::crypto::base64_encode(Bytes(65537, 0)),
       "INVITATION_SIZE_INVALID"},
      {"90,001 bytes", std::string(90001, ' '), "INVITATION_TOO_LARGE"},
      {"90,000 bytes", good + std::string(90000 - good.size(), ' '), ""},
  };
  for (const auto& c : cases) {
    auto out = invitation_text::decode(c.text);
    EXPECT_EQ(out.ok() ? "" : code_of(out.error()), c.expected) << c.name;
  }
  // An 88,000-character payload text is under the text limit but decodes past the payload limit.
  EXPECT_EQ(code_of(invitation_text::decode(std::string(invitation_text::PREFIX) +
                                            hl::crypto::base64_encode(Bytes(65537, 0)))
                        .error()),
            "INVITATION_SIZE_INVALID");
}

std::string utf16(std::string_view ascii, bool little_endian, bool mark = true) {
  std::string out;
  if (mark) out += little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

class InvitationFiles : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path file(std::string_view bytes) {
    auto p = dir / ("f" + std::to_string(n++) + ".hearthline");
    fixtures::write_file(p, bytes);
    return p;
  }
  std::string read(const std::filesystem::path& p) {
    auto out = invitation_text::read_file(p);
    return out.ok() ? *out : "error:" + code_of(out.error());
  }
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hl-inv-" + hl::crypto::uuid_v4());
  int n = 0;
};

TEST_F(InvitationFiles, EncodingsAndSurroundings) {
  const std::string good = "HEARTHLINE-INVITATION-V1:e30=";
  EXPECT_EQ(read(file(good)), good);
  EXPECT_EQ(read(file("\xEF\xBB\xBF  " + good + "\r\n")), good);
  EXPECT_EQ(read(file(utf16(" " + good + "\n", true))), good);
  EXPECT_EQ(read(file(utf16(good, false))), good);
  // Without a mark, UTF-16 is UTF-8 holding NUL characters.
  EXPECT_EQ(read(file(utf16(good, true, false))), "error:NOT_AN_HEARTHLINE_INVITATION");
  EXPECT_EQ(read(file(utf16(good, true) + "x")), "error:INVITATION_FILE_ENCODING");
  EXPECT_EQ(read(file(std::string("\xFF\xFE\x00\xD8" "A\x00", 6))), "error:INVITATION_FILE_ENCODING");
  EXPECT_EQ(read(file(good + "\xC3")), "error:INVITATION_FILE_ENCODING");
  EXPECT_EQ(read(file("")), "error:INVITATION_EMPTY");
  EXPECT_EQ(read(file("hello")), "error:NOT_AN_HEARTHLINE_INVITATION");
}

TEST_F(InvitationFiles, SizeLimits) {
  const std::string good = "HEARTHLINE-INVITATION-V1:e30=";
  // The mark and 90,000 characters: 180,002 bytes, within both limits.
  const std::string padded = good + std::string(90000 - good.size(), ' ');
  const auto at_limit = file(utf16(padded, true));
  ASSERT_EQ(std::filesystem::file_size(at_limit), 180002u);
  EXPECT_EQ(read(at_limit), good);
  EXPECT_EQ(read(file(utf16(padded, true) + " ")), "error:INVITATION_TOO_LARGE");
  EXPECT_EQ(read(file(good + std::string(180003 - good.size(), ' '))), "error:INVITATION_TOO_LARGE");
  // Within the file limit but over the text limit.
  EXPECT_EQ(read(file(good + std::string(90001 - good.size(), ' '))), "error:INVITATION_TOO_LARGE");
}

TEST_F(InvitationFiles, NotAFile) {
  const auto target = file("HEARTHLINE-INVITATION-V1:e30=");
  const auto link = dir / "link.hearthline";
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(read(link), "error:INVITATION_NOT_A_FILE");
  EXPECT_EQ(read(dir), "error:INVITATION_NOT_A_FILE");
  auto missing = invitation_text::read_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
