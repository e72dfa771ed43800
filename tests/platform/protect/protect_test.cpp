// Runs inside the test session, against its unlocked keyring.
#include "platform/protect/protect.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/process.hpp"

namespace {

using hl::crypto::Bytes;

Bytes bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Protect, RoundTripForTheCurrentUser) {
  for (std::size_t size : {0, 1, 31, 32, 33, 4096}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto blob = hl::protect::protect(data);
    ASSERT_TRUE(blob.ok()) << blob.error().display();
    EXPECT_EQ(blob->size(), 4 + 1 + 16 + 24 + size + 16);
    auto plain = hl::protect::unprotect(*blob);
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    EXPECT_EQ(*plain, data);
  }
  // A fresh nonce every time; the same key.
  const Bytes seed = bytes_of("a 32-byte seed for the device...");
  auto a = hl::protect::protect(seed), b = hl::protect::protect(seed);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 21, b->begin()));  // magic, version, key id
}

TEST(Protect, ForeignAndDamagedBlobsAreProtectErrors) {
  auto own = hl::protect::protect(bytes_of("secret seed"));
  ASSERT_TRUE(own.ok()) << own.error().display();

  hl::protect::WrappingKey other{};
  other.fill(0x5a);
  auto foreign = hl::protect::protect_with(other, bytes_of("secret seed"));
  ASSERT_TRUE(foreign.ok());

  Bytes flipped_body = *own;
  flipped_body.back() ^= 1;
  Bytes flipped_nonce = *own;
  flipped_nonce[30] ^= 1;
  Bytes other_version = *own;
  other_version[4] = 2;
  Bytes truncated(own->begin(), own->begin() + 40);

  struct Case {
    const char* name;
    Bytes blob;
    std::string_view error;
  } cases[] = {
      {"another user's blob", *foreign, hl::protect::OTHER_USER},
      {"changed ciphertext", flipped_body, hl::protect::DAMAGED},
      {"changed nonce", flipped_nonce, hl::protect::DAMAGED},
      {"unknown version", other_version, hl::protect::NOT_A_BLOB},
      {"truncated", truncated, hl::protect::NOT_A_BLOB},
      {"plain bytes", bytes_of("0123456789012345678901234567890123456789012345678901234567890"),
       hl::protect::NOT_A_BLOB},
      {"empty", {}, hl::protect::NOT_A_BLOB},
  };
  for (const auto& c : cases) {
    auto r = hl::protect::unprotect(c.blob);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(hl::Error::Kind::Protect, c.error))
        << c.name << ": " << r.error().display();
  }
  // The other key opens its own blob.
  EXPECT_EQ(*hl::protect::unprotect_with(other, *foreign), bytes_of("secret seed"));
}

}  // namespace

namespace {

// Without a reachable Secret Service: a Protect error at once, never a clear key.
TEST(Protect, NoKeyringIsAProtectError) {
  if (std::getenv("HL_PROTECT_TEST_NO_BUS")) {
    auto blob = hl::protect::protect(bytes_of("x"));
    const bool refused = !blob.ok() && blob.error().kind() == hl::Error::Kind::Protect &&
                         blob.error().text().starts_with(hl::protect::KEYRING_UNAVAILABLE);
    std::_Exit(refused ? 0 : 1);
  }
  // A fresh process: this one already holds its connection to the keyring.
  ::setenv("HL_PROTECT_TEST_NO_BUS", "1", 1);
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ?: "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto child = hl::os::Child::spawn_self({"--gtest_filter=Protect.NoKeyringIsAProtectError"});
  ::unsetenv("HL_PROTECT_TEST_NO_BUS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ASSERT_TRUE(child.ok());
  auto code = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(code.ok() && code->has_value());
  EXPECT_EQ(**code, 0);
}

}  // namespace
