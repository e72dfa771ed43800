// The introduction statement that the issuer signs: its record, how it is read
// from JSON, its one canonical written form and the errors of its checks.
// Plain values; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace secure_introduction {

inline constexpr std::string_view SCHEMA = "hearthline-introduction-v1";
inline constexpr std::string_view PURPOSE = "establish-contact";
inline constexpr std::string_view STRUCT_NAME = "SecureIntroduction";

struct SecureIntroduction {
  std::string schema;
  std::string introduction_id;
  std::string from_seat_id;
  std::string purpose;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  std::string nonce;
};

enum class SecureIntroductionError {
  WrongSchema,
  WrongPurpose,
  EmptyIntroductionId,
  EmptySeatId,
  EmptyNonce,
  InvalidTimeWindow,
  Expired,
};

// The variant's name, for example "Expired".
std::string_view text(SecureIntroductionError error);

// Reads the record from a parsed node with the record rules (members in any
// order, unknown ones skipped, all seven required, none repeated, or the
// seven-element array form).
hl::Result<SecureIntroduction> read(const hl::json::Node& node);

// The compact canonical form: the seven members in declared order, no white
// space, the JSON writer's escaping. Only for the signed payload.
hl::Result<std::string> write_canonical(const SecureIntroduction& introduction);

}  // namespace secure_introduction
