#include <gtest/gtest.h>

#include <filesystem>

#include "contacts/introduction_client.hpp"
#include "fixtures.hpp"

namespace {

std::size_t files_in(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(StoredIntroductions, ServerTextKeptAsSentWithItsDrawing) {
  fixtures::Seat seat;
  const auto in = fixtures::signed_introduction("install-seat-b");
  const std::string text = " " + fixtures::file_text(in) + "\n";
  auto stored = introduction_client::persist_verified_introduction(text, in);
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  const auto folder = seat.data() / "Introductions" / "Outbound";
  EXPECT_EQ(stored->json_path, folder / "intro-1.json");
  EXPECT_EQ(stored->svg_path, folder / "intro-1.svg");
  EXPECT_EQ(fixtures::read_file(stored->json_path), text);
  EXPECT_EQ(fixtures::read_file(stored->svg_path), *introduction_client::qr_svg(text));
  EXPECT_EQ(files_in(folder), 2u);

  // The same identifier again: the existing file is an error and stays as it was.
  auto again = introduction_client::persist_verified_introduction("{}", in);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(fixtures::read_file(stored->json_path), text);
  EXPECT_EQ(files_in(folder), 2u);
}

TEST(StoredIntroductions, RefusedBeforeAnythingIsWritten) {
  fixtures::Seat seat;
  const auto folder = seat.data() / "Introductions" / "Outbound";
  for (const std::string id : {"a.b", "a b", "", "caf\xC3\xA9", "../x"}) {
    auto in = fixtures::signed_introduction();
    in.introduction.introduction_id = id;
    EXPECT_EQ(introduction_client::persist_verified_introduction("{}", in).error().text(),
              "INTRODUCTION_ID_NOT_FILENAME_SAFE")
        << id;
  }
  // Too long for a QR code: no .json is left without its drawing.
  auto long_one = introduction_client::persist_verified_introduction(std::string(3000, 'x'),
                                                                      fixtures::signed_introduction());
  EXPECT_EQ(long_one.error().text(), "INTRODUCTION_QR_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(files_in(folder), 0u);
}

TEST(StoredIntroductions, WriteNewFileNeverReplaces) {
  fixtures::Seat seat;
  const auto path = seat.root() / "new.txt";
  ASSERT_TRUE(introduction_client::write_new_file(path, hl::crypto::as_bytes("first")).ok());
  auto second = introduction_client::write_new_file(path, hl::crypto::as_bytes("second"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().already_exists());
  EXPECT_EQ(fixtures::read_file(path), "first");
  // No temporary sibling is left behind, and a missing folder is the system's error.
  for (const auto& entry : std::filesystem::directory_iterator(seat.root()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  EXPECT_TRUE(introduction_client::write_new_file(seat.root() / "no" / "x", hl::crypto::as_bytes("x")).error().not_found());
}

TEST(Refusals, ServerTextTrimmedCutAndCleaned) {
  const std::string r = "\xef\xbf\xbd";
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    long status;
    std::string body, expected;
  } cases[] = {
      {500, "  busy\n", "INTRODUCTION_HTTP_ERROR:500:busy"},
      {403, "a\x7f" "b\xc2\x9b" "c\xc2\xa0" "d\r\ne", "INTRODUCTION_HTTP_ERROR:403:a" + r + "b" + r + "c\xc2\xa0" "d" + r + r + "e"},
      {400, "\xff\xfe", "INTRODUCTION_HTTP_ERROR:400:" + r + r},
      // Characters are counted, not bytes: 512 of two bytes each are kept whole.
      {502, repeat("\xc3\xa9", 513), "INTRODUCTION_HTTP_ERROR:502:" + repeat("\xc3\xa9", 512)},
  };
  for (const auto& c : cases) EXPECT_EQ(introduction_client::refusal_text(c.status, c.body), c.expected) << c.status;
}

TEST(IssuerKey, FromTheSetting) {
  fixtures::Seat seat;
  EXPECT_EQ(*introduction_client::introduction_public_key(), fixtures::issuer_key().public_key());
  ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", hl::crypto::base64_encode(std::vector<std::uint8_t>(31, 1)).c_str(), 1);
  EXPECT_EQ(introduction_client::introduction_public_key().error().text(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
  ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", "AAAA", 1);
  EXPECT_EQ(introduction_client::introduction_public_key().error().text(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
  ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", "A===", 1);
  EXPECT_FALSE(introduction_client::introduction_public_key().ok());
}

}  // namespace
