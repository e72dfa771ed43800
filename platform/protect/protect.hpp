// Protecting data for the current user: the blob opens only with this user's
// wrapping key, 32 random bytes kept in the Secret Service (default collection)
// and created on first use. Never prompts: a locked or missing collection is an
// error, and there is no fallback to a key kept in the clear. Every D-Bus call
// is bounded by a time limit. Blocking; thread-safe.
//
// Blob: "HLDP", version 1, the key's 16-byte identifier, a 24-byte nonce, then
// XChaCha20-Poly1305 of the data with the header as associated data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/crypto.hpp"
#include "platform/result/result.hpp"

namespace hl::protect {

// Error texts (kind Protect).
inline constexpr std::string_view OTHER_USER = "the blob was protected for another user";
inline constexpr std::string_view DAMAGED = "the protected data is damaged";
inline constexpr std::string_view NOT_A_BLOB = "the data is not a protected blob";
inline constexpr std::string_view KEYRING_LOCKED =
    "the keyring is locked; data protection will not prompt";
inline constexpr std::string_view KEYRING_UNAVAILABLE = "the keyring is not available";

Result<crypto::Bytes> protect(std::span<const std::uint8_t> data);
// The caller wipes the result when it is secret.
Result<crypto::Bytes> unprotect(std::span<const std::uint8_t> blob);

// With an explicit wrapping key (the user's key comes from the keyring).
using WrappingKey = std::array<std::uint8_t, 32>;
Result<crypto::Bytes> protect_with(const WrappingKey& key, std::span<const std::uint8_t> data);
Result<crypto::Bytes> unprotect_with(const WrappingKey& key, std::span<const std::uint8_t> blob);

}  // namespace hl::protect
