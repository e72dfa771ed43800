// Ed25519 (RFC 8032), SHA-256, strict standard Base64, random bytes, UUID v4 and
// wiping, on libsodium. Thread-safe after init() (called by every function).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::crypto {

using Bytes = std::vector<std::uint8_t>;
using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

std::span<const std::uint8_t> as_bytes(std::string_view s);

// A signing key built from a 32-byte seed; its secret is wiped on destruction.
class SigningKey {
 public:
  static SigningKey from_seed(const Seed& seed);
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  ~SigningKey();

  PublicKey public_key() const;
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};
};

// False for a key that is not a valid Ed25519 point.
bool valid_public_key(const PublicKey& key);
bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

Digest sha256(std::span<const std::uint8_t> data);
std::string hex_lower(std::span<const std::uint8_t> data);

std::string base64_encode(std::span<const std::uint8_t> data);
// Standard alphabet, padding required, no white space, no trailing bits set.
Result<Bytes> base64_decode(std::string_view text);

// Fills `out` from the system's secure generator.
Status random_bytes(std::span<std::uint8_t> out);
// Lower-case, hyphenated 8-4-4-4-12 version 4 UUID.
std::string uuid_v4();

void wipe(void* data, std::size_t size);
template <class C>
void wipe(C& container) {
  wipe(container.data(), container.size() * sizeof(typename C::value_type));
}

}  // namespace hl::crypto
