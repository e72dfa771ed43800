#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using hl::crypto::Bytes;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const Bytes b = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// RFC 8032, section 7.1, test 1 and test 2.
TEST(Ed25519, RfcVectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto key = hl::crypto::SigningKey::from_seed(array_from_hex<32>(c.seed));
    EXPECT_EQ(hl::crypto::hex_lower(key.public_key()), c.pub);
    const Bytes msg = from_hex(c.msg);
    const auto sig = key.sign(msg);
    EXPECT_EQ(hl::crypto::hex_lower(sig), c.sig);
    EXPECT_TRUE(hl::crypto::valid_public_key(key.public_key()));
    EXPECT_TRUE(hl::crypto::verify(key.public_key(), msg, sig));
    Bytes changed = msg;
    changed.push_back(0);
    EXPECT_FALSE(hl::crypto::verify(key.public_key(), changed, sig));
    auto bad = sig;
    bad[10] ^= 1;
    EXPECT_FALSE(hl::crypto::verify(key.public_key(), msg, bad));
  }
}

TEST(Ed25519, InvalidPublicKeys) {
  hl::crypto::PublicKey zero{};  // small order
  EXPECT_FALSE(hl::crypto::valid_public_key(zero));
  auto not_on_curve =
      array_from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(hl::crypto::valid_public_key(not_on_curve));
  hl::crypto::PublicKey non_canonical;
  non_canonical.fill(0xff);
  EXPECT_FALSE(hl::crypto::valid_public_key(non_canonical));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64, EncodeAndDecodeRoundTrip) {
  struct Case {
    const char *plain, *encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hl::crypto::base64_encode(hl::crypto::as_bytes(c.plain)), c.encoded);
    auto decoded = hl::crypto::base64_decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(*hl::crypto::base64_decode(hl::crypto::base64_encode(all)), all);
}

TEST(Base64, StrictDecodingRefuses) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {" Zm8=", "Invalid symbol 32, offset 0."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9vZ", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = hl::crypto::base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(Uuid, VersionFourLowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = hl::crypto::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Random, FillsAndWipes) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(hl::crypto::random_bytes(a).ok());
  ASSERT_TRUE(hl::crypto::random_bytes(b).ok());
  EXPECT_NE(a, b);
  hl::crypto::wipe(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 64>{}));
}

}  // namespace
