// A signed introduction (the statement with the issuer's signature): reading
// it from the server's text or a file's bytes, its canonical signed payload and
// its verification. Pure functions; no clock, no input or output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contacts/secure_introduction.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/result/result.hpp"

namespace kyr_introduction {

inline constexpr std::string_view STRUCT_NAME = "KyrAuthorizedIntroduction";

struct KyrAuthorizedIntroduction {
  secure_introduction::SecureIntroduction introduction;
  std::string kyr_issuer_id;
  std::string seat_entitlement_id;
  std::string signature_b64;
};

class KyrIntroductionError {
 public:
  enum class Kind {
    Introduction,
    EmptyKyrIssuerId,
    EmptySeatEntitlementId,
    EmptySignature,
    SeatBindingMismatch,
    InvalidPublicKey,
    InvalidSignatureEncoding,
    InvalidSignatureLength,
    InvalidSignature,
    Serialization,
  };

  KyrIntroductionError(Kind kind) : kind_(kind) {}
  KyrIntroductionError(secure_introduction::SecureIntroductionError inner)
      : kind_(Kind::Introduction), inner_(inner) {}

  Kind kind() const { return kind_; }
  // Set only for Kind::Introduction.
  std::optional<secure_introduction::SecureIntroductionError> inner() const { return inner_; }
  bool operator==(const KyrIntroductionError&) const = default;

 private:
  Kind kind_;
  std::optional<secure_introduction::SecureIntroductionError> inner_;
};

// The variant's name; for Introduction the inner name in parentheses,
// for example "Introduction(Expired)".
std::string text(const KyrIntroductionError& error);

// Reads the record from the server's reply text.
hl::Result<KyrAuthorizedIntroduction> from_text(std::string_view text);
// Reads the record from a stored or received file's bytes (strings must be UTF-8).
hl::Result<KyrAuthorizedIntroduction> from_bytes(std::span<const std::uint8_t> bytes);

// The bytes the issuer signs, rebuilt from the parsed fields.
hl::Result<std::string> canonical_payload(const KyrAuthorizedIntroduction& introduction);

// nullopt when the introduction verifies; otherwise the first failed check.
using Verification = std::optional<KyrIntroductionError>;

Verification verify_kyr_introduction(const KyrAuthorizedIntroduction& introduction,
                                     std::uint64_t now_unix,
                                     const hl::crypto::PublicKey& issuer_key);
// The same checks, then from_seat_id must be exactly local_seat_id.
Verification verify_kyr_authorized_introduction(const KyrAuthorizedIntroduction& introduction,
                                                std::string_view local_seat_id,
                                                std::uint64_t now_unix,
                                                const hl::crypto::PublicKey& issuer_key);

}  // namespace kyr_introduction
