#include "contacts/kyr_introduction.hpp"

#include <exception>

#include "platform/text/text.hpp"

namespace kyr_introduction {

namespace {

using secure_introduction::SecureIntroductionError;

hl::Result<KyrAuthorizedIntroduction> read(const hl::json::Node& node) {
  HL_TRY_ASSIGN(auto record,
                hl::json::Record::open(node, STRUCT_NAME,
                                       {"introduction", "kyr_issuer_id", "seat_entitlement_id",
                                        "signature_b64"}));
  KyrAuthorizedIntroduction out;
  HL_TRY_ASSIGN(out.introduction, secure_introduction::read(*record.node("introduction")));
  HL_TRY_ASSIGN(out.kyr_issuer_id, record.text("kyr_issuer_id"));
  HL_TRY_ASSIGN(out.seat_entitlement_id, record.text("seat_entitlement_id"));
  HL_TRY_ASSIGN(out.signature_b64, record.text("signature_b64"));
  return out;
}

}  // namespace

std::string text(const KyrIntroductionError& error) {
  using Kind = KyrIntroductionError::Kind;
  switch (error.kind()) {
    case Kind::Introduction:
      return "Introduction(" +
             std::string(error.inner() ? secure_introduction::text(*error.inner()) : "") + ")";
    case Kind::EmptyKyrIssuerId: return "EmptyKyrIssuerId";
    case Kind::EmptySeatEntitlementId: return "EmptySeatEntitlementId";
    case Kind::EmptySignature: return "EmptySignature";
    case Kind::SeatBindingMismatch: return "SeatBindingMismatch";
    case Kind::InvalidPublicKey: return "InvalidPublicKey";
    case Kind::InvalidSignatureEncoding: return "InvalidSignatureEncoding";
    case Kind::InvalidSignatureLength: return "InvalidSignatureLength";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::Serialization: return "Serialization";
  }
  return "Unknown";
}

hl::Result<KyrAuthorizedIntroduction> from_text(std::string_view text) {
  HL_TRY_ASSIGN(auto tree, hl::json::parse_tree(text));
  return read(tree);
}

hl::Result<KyrAuthorizedIntroduction> from_bytes(std::span<const std::uint8_t> bytes) {
  // The reader refuses strings that are not UTF-8.
  return from_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

hl::Result<std::string> canonical_payload(const KyrAuthorizedIntroduction& in) {
  HL_TRY_ASSIGN(auto inner, secure_introduction::write_canonical(in.introduction));
  try {
    std::string out = "{\"introduction\":";
    out += inner;
    out += ",\"kyr_issuer_id\":";
    out += hl::json::compact(hl::json::Value(in.kyr_issuer_id));
    out += ",\"seat_entitlement_id\":";
    out += hl::json::compact(hl::json::Value(in.seat_entitlement_id));
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return hl::Error::other(e.what());
  }
}

Verification verify_kyr_introduction(const KyrAuthorizedIntroduction& in, std::uint64_t now_unix,
                                     const hl::crypto::PublicKey& issuer_key) {
  using Kind = KyrIntroductionError::Kind;
  const auto& statement = in.introduction;
  if (statement.schema != secure_introduction::SCHEMA) return SecureIntroductionError::WrongSchema;
  if (statement.purpose != secure_introduction::PURPOSE) return SecureIntroductionError::WrongPurpose;
  if (hl::text::blank(statement.introduction_id)) return SecureIntroductionError::EmptyIntroductionId;
  if (hl::text::blank(statement.from_seat_id)) return SecureIntroductionError::EmptySeatId;
  if (hl::text::blank(statement.nonce)) return SecureIntroductionError::EmptyNonce;
  if (statement.issued_at_unix >= statement.expires_at_unix)
    return SecureIntroductionError::InvalidTimeWindow;
  if (now_unix >= statement.expires_at_unix) return SecureIntroductionError::Expired;
  if (hl::text::blank(in.kyr_issuer_id)) return Kind::EmptyKyrIssuerId;
  if (hl::text::blank(in.seat_entitlement_id)) return Kind::EmptySeatEntitlementId;
  if (hl::text::blank(in.signature_b64)) return Kind::EmptySignature;
  if (!hl::crypto::valid_public_key(issuer_key)) return Kind::InvalidPublicKey;
  auto decoded = hl::crypto::base64_decode(in.signature_b64);
  if (!decoded) return Kind::InvalidSignatureEncoding;
  hl::crypto::Signature signature;
  if (decoded->size() != signature.size()) return Kind::InvalidSignatureLength;
  std::copy(decoded->begin(), decoded->end(), signature.begin());
  auto payload = canonical_payload(in);
  if (!payload) return Kind::Serialization;
  if (!hl::crypto::verify(issuer_key, hl::crypto::as_bytes(*payload), signature))
    return Kind::InvalidSignature;
  return std::nullopt;
}

Verification verify_kyr_authorized_introduction(const KyrAuthorizedIntroduction& in,
                                                std::string_view local_seat_id,
                                                std::uint64_t now_unix,
                                                const hl::crypto::PublicKey& issuer_key) {
  if (auto failed = verify_kyr_introduction(in, now_unix, issuer_key)) return failed;
  if (in.introduction.from_seat_id != local_seat_id)
    return KyrIntroductionError::Kind::SeatBindingMismatch;
  return std::nullopt;
}

}  // namespace kyr_introduction
