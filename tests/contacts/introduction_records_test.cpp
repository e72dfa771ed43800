#include <gtest/gtest.h>

#include "contacts/kyr_introduction.hpp"
#include "fixtures.hpp"

namespace {

using kyr_introduction::KyrIntroductionError;
using Kind = KyrIntroductionError::Kind;
using secure_introduction::SecureIntroductionError;

constexpr std::uint64_t NOW = 1000;

std::string inner(std::string_view members) {
  return R"({"introduction":{)" + std::string(members) +
         R"(},"kyr_issuer_id":"i","seat_entitlement_id":"e","signature_b64":"s"})";
}
constexpr std::string_view GOOD_INNER =
    R"("schema":"hearthline-introduction-v1","introduction_id":"a","from_seat_id":"b","purpose":"establish-contact","issued_at_unix":1,"expires_at_unix":2,"nonce":"n")";

TEST(IntroductionRecords, ReadsAnyOrderWhiteSpaceAndUnknownMembers) {
  const auto in = fixtures::signed_introduction();
  const std::string text = R"(
  { "zzz": {"nested": [1, {"a": 2}]},
    "signature_b64": ")" + in.signature_b64 + R"(",
    "seat_entitlement_id": "ent-1", "kyr_issuer_id": "issuer-1",
    "introduction": {"nonce": "n1", "expires_at_unix": 4000000000, "issued_at_unix": 100,
      "purpose": "establish-contact", "extra": null, "from_seat_id": "install-seat-a",
      "introduction_id": "intro-1", "schema": "hearthline-introduction-v1"} }
  )";
  auto read = kyr_introduction::from_text(text);
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->introduction.nonce, "n1");
  EXPECT_EQ(read->introduction.expires_at_unix, 4000000000u);
  EXPECT_FALSE(kyr_introduction::verify_kyr_introduction(*read, NOW, fixtures::issuer_key().public_key()));
}

TEST(IntroductionRecords, ReaderRefusals) {
  const std::string no_nonce =
      inner(R"("schema":"s","introduction_id":"a","from_seat_id":"b","purpose":"p","issued_at_unix":1,"expires_at_unix":2)");
  const struct {
    std::string name, text, expected;
  } cases[] = {
      {"missing nonce", no_nonce, "missing field `nonce`"},
      {"repeated nonce", inner(std::string(GOOD_INNER) + R"(,"nonce":"m")"), "duplicate field `nonce`"},
      {"negative time", inner(R"("schema":"s","introduction_id":"a","from_seat_id":"b","purpose":"p","issued_at_unix":-1,"expires_at_unix":2,"nonce":"n")"), "invalid"},
      {"fractional time", inner(R"("schema":"s","introduction_id":"a","from_seat_id":"b","purpose":"p","issued_at_unix":1.5,"expires_at_unix":2,"nonce":"n")"), "invalid"},
      {"time as string", inner(R"("schema":"s","introduction_id":"a","from_seat_id":"b","purpose":"p","issued_at_unix":"1","expires_at_unix":2,"nonce":"n")"), "invalid type"},
      {"trailing text", inner(GOOD_INNER) + " x", "trailing characters"},
      {"short array", R"([{"schema":"s"}])", "struct KyrAuthorizedIntroduction with 4 elements"},
      {"short inner array", R"({"introduction":["s","a"],"kyr_issuer_id":"i","seat_entitlement_id":"e","signature_b64":"s"})",
       "struct SecureIntroduction with 7 elements"},
      {"wrong kind", "42", "struct KyrAuthorizedIntroduction"},
      {"wrong inner kind", R"({"introduction":"x","kyr_issuer_id":"i","seat_entitlement_id":"e","signature_b64":"s"})",
       "struct SecureIntroduction"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
      {"too deep in a member", R"({"kyr_issuer_id":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 145"},
      // The deepest nesting the reader takes: refused for its shape, not its depth.
      {"deepest allowed", std::string(128, '[') + std::string(128, ']'),
       "invalid length 1, expected struct KyrAuthorizedIntroduction with 4 elements at line 1 column 256"},
  };
  for (const auto& c : cases) {
    auto read = kyr_introduction::from_text(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind(), hl::Error::Kind::Json) << c.name;
    EXPECT_NE(read.error().display().find(c.expected), std::string::npos)
        << c.name << ": " << read.error().display();
    EXPECT_NE(read.error().display().find(" at line "), std::string::npos) << c.name;
  }
}

TEST(IntroductionRecords, ArrayFormAndBlankNonceRead) {
  auto read = kyr_introduction::from_text(
      R"([["hearthline-introduction-v1","a","b","establish-contact",1,2,"  "],"i","e","s"])");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read->introduction.nonce, "  ");
  EXPECT_EQ(read->signature_b64, "s");
}

TEST(IntroductionRecords, InvalidUtf8BytesRefused) {
  std::string text = inner(GOOD_INNER);
  text.replace(text.find("\"i\""), 3, "\"\xC3\x28\"");
  auto read = kyr_introduction::from_bytes(hl::crypto::as_bytes(text));
  EXPECT_FALSE(read.ok());
}

TEST(IntroductionRecords, CanonicalPayloadExample) {
  auto in = fixtures::unsigned_introduction("seat-a", 100, 200);
  auto payload = kyr_introduction::canonical_payload(in);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(*payload,
            R"({"introduction":{"schema":"hearthline-introduction-v1","introduction_id":"intro-1","from_seat_id":"seat-a","purpose":"establish-contact","issued_at_unix":100,"expires_at_unix":200,"nonce":"n1"},"kyr_issuer_id":"issuer-1","seat_entitlement_id":"ent-1"})");
}

TEST(IntroductionRecords, CanonicalEscaping) {
  auto in = fixtures::unsigned_introduction();
  in.introduction.introduction_id = "q\"l\nt\tc\x01/\xC3\xA9";
  auto written = secure_introduction::write_canonical(in.introduction);
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->find(R"("introduction_id":"q\"l\nt\tc\u0001/)" "\xC3\xA9\""), std::string::npos) << *written;
}

TEST(IntroductionRecords, ErrorTexts) {
  EXPECT_EQ(kyr_introduction::text(SecureIntroductionError::InvalidTimeWindow), "Introduction(InvalidTimeWindow)");
  EXPECT_EQ(kyr_introduction::text(SecureIntroductionError::WrongSchema), "Introduction(WrongSchema)");
  EXPECT_EQ(kyr_introduction::text(Kind::SeatBindingMismatch), "SeatBindingMismatch");
  EXPECT_EQ(kyr_introduction::text(Kind::InvalidSignatureEncoding), "InvalidSignatureEncoding");
}

TEST(IntroductionVerification, ChecksInOrder) {
  using Mutate = void (*)(kyr_introduction::KyrAuthorizedIntroduction&);
  const struct {
    const char* name;
    Mutate mutate;
    std::uint64_t now;
    std::string expected;  // "" for success
  } cases[] = {
      {"valid", [](auto&) {}, NOW, ""},
      {"schema case", [](auto& i) { i.introduction.schema = "Hearthline-introduction-v1"; }, NOW, "Introduction(WrongSchema)"},
      {"schema space", [](auto& i) { i.introduction.schema += " "; }, NOW, "Introduction(WrongSchema)"},
      {"purpose", [](auto& i) { i.introduction.purpose = "x"; }, NOW, "Introduction(WrongPurpose)"},
      {"blank id", [](auto& i) { i.introduction.introduction_id = " \t"; }, NOW, "Introduction(EmptyIntroductionId)"},
      {"blank seat", [](auto& i) { i.introduction.from_seat_id = "   "; }, NOW, "Introduction(EmptySeatId)"},
      {"blank nonce", [](auto& i) { i.introduction.nonce = "\xE2\x80\x83"; }, NOW, "Introduction(EmptyNonce)"},
      {"equal times in future", [](auto& i) { i.introduction.issued_at_unix = i.introduction.expires_at_unix = 5000; }, NOW,
       "Introduction(InvalidTimeWindow)"},
      {"window before expiry", [](auto& i) { i.introduction.issued_at_unix = i.introduction.expires_at_unix = 10; }, NOW,
       "Introduction(InvalidTimeWindow)"},
      {"expires now", [](auto& i) { i.introduction.expires_at_unix = NOW; }, NOW, "Introduction(Expired)"},
      {"blank issuer", [](auto& i) { i.kyr_issuer_id = "  "; }, NOW, "EmptyKyrIssuerId"},
      {"blank entitlement", [](auto& i) { i.seat_entitlement_id = ""; }, NOW, "EmptySeatEntitlementId"},
      {"blank signature", [](auto& i) { i.signature_b64 = " "; }, NOW, "EmptySignature"},
      {"leading space", [](auto& i) { i.signature_b64 = " " + i.signature_b64; }, NOW, "InvalidSignatureEncoding"},
      {"padding removed", [](auto& i) { i.signature_b64.resize(86); }, NOW, "InvalidSignatureEncoding"},
      {"63 bytes", [](auto& i) { i.signature_b64 = hl::crypto::base64_encode(std::vector<std::uint8_t>(63, 1)); }, NOW,
       "InvalidSignatureLength"},
      {"65 bytes", [](auto& i) { i.signature_b64 = hl::crypto::base64_encode(std::vector<std::uint8_t>(65, 1)); }, NOW,
       "InvalidSignatureLength"},
      {"nonce changed", [](auto& i) { i.introduction.nonce = "n 1"; }, NOW, "InvalidSignature"},
      {"seat changed", [](auto& i) { i.introduction.from_seat_id = "install-seat-c"; }, NOW, "InvalidSignature"},
  };
  const auto key = fixtures::issuer_key().public_key();
  for (const auto& c : cases) {
    auto in = fixtures::signed_introduction("install-seat-a", 100, NOW + 1);
    c.mutate(in);
    auto failed = kyr_introduction::verify_kyr_introduction(in, c.now, key);
    EXPECT_EQ(failed ? kyr_introduction::text(*failed) : "", c.expected) << c.name;
  }
}

TEST(IntroductionVerification, IssuerKeyAndSeatBinding) {
  const auto in = fixtures::signed_introduction("install-seat-a");
  const auto other_key = fixtures::issuer_key(9).public_key();
  auto failed = kyr_introduction::verify_kyr_introduction(in, NOW, other_key);
  ASSERT_TRUE(failed);
  EXPECT_EQ(kyr_introduction::text(*failed), "InvalidSignature");

  hl::crypto::PublicKey not_a_point;
  not_a_point.fill(0xFF);
  failed = kyr_introduction::verify_kyr_introduction(in, NOW, not_a_point);
  ASSERT_TRUE(failed);
  EXPECT_EQ(kyr_introduction::text(*failed), "InvalidPublicKey");

  const auto key = fixtures::issuer_key().public_key();
  EXPECT_FALSE(kyr_introduction::verify_kyr_authorized_introduction(in, "install-seat-a", NOW, key));
  failed = kyr_introduction::verify_kyr_authorized_introduction(in, "INSTALL-seat-a", NOW, key);
  ASSERT_TRUE(failed);
  EXPECT_EQ(kyr_introduction::text(*failed), "SeatBindingMismatch");
  // A bad signature is reported before the seat.
  auto tampered = in;
  tampered.introduction.nonce = "other";
  failed = kyr_introduction::verify_kyr_authorized_introduction(tampered, "someone", NOW, key);
  ASSERT_TRUE(failed);
  EXPECT_EQ(kyr_introduction::text(*failed), "InvalidSignature");
}

}  // namespace
