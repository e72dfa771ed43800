#include "contacts/secure_introduction.hpp"

#include <exception>

namespace secure_introduction {

std::string_view text(SecureIntroductionError error) {
  switch (error) {
    case SecureIntroductionError::WrongSchema: return "WrongSchema";
    case SecureIntroductionError::WrongPurpose: return "WrongPurpose";
    case SecureIntroductionError::EmptyIntroductionId: return "EmptyIntroductionId";
    case SecureIntroductionError::EmptySeatId: return "EmptySeatId";
    case SecureIntroductionError::EmptyNonce: return "EmptyNonce";
    case SecureIntroductionError::InvalidTimeWindow: return "InvalidTimeWindow";
    case SecureIntroductionError::Expired: return "Expired";
  }
  return "Unknown";
}

hl::Result<SecureIntroduction> read(const hl::json::Node& node) {
  HL_TRY_ASSIGN(auto record, hl::json::Record::open(node, STRUCT_NAME,
                                                    {"schema", "introduction_id", "from_seat_id",
                                                     "purpose", "issued_at_unix",
                                                     "expires_at_unix", "nonce"}));
  SecureIntroduction out;
  HL_TRY_ASSIGN(out.schema, record.text("schema"));
  HL_TRY_ASSIGN(out.introduction_id, record.text("introduction_id"));
  HL_TRY_ASSIGN(out.from_seat_id, record.text("from_seat_id"));
  HL_TRY_ASSIGN(out.purpose, record.text("purpose"));
  HL_TRY_ASSIGN(out.issued_at_unix, record.u64("issued_at_unix"));
  HL_TRY_ASSIGN(out.expires_at_unix, record.u64("expires_at_unix"));
  HL_TRY_ASSIGN(out.nonce, record.text("nonce"));
  return out;
}

hl::Result<std::string> write_canonical(const SecureIntroduction& in) {
  try {
    auto member = [](std::string& out, std::string_view name, const hl::json::Value& value) {
      if (out.size() > 1) out += ',';
      out += hl::json::compact(hl::json::Value(std::string(name)));
      out += ':';
      out += hl::json::compact(value);
    };
    std::string out = "{";
    member(out, "schema", in.schema);
    member(out, "introduction_id", in.introduction_id);
    member(out, "from_seat_id", in.from_seat_id);
    member(out, "purpose", in.purpose);
    member(out, "issued_at_unix", in.issued_at_unix);
    member(out, "expires_at_unix", in.expires_at_unix);
    member(out, "nonce", in.nonce);
    out += '}';
    return out;
  } catch (const std::exception& e) {
    // The writer refuses strings that are not UTF-8.
    return hl::Error::other(e.what());
  }
}

}  // namespace secure_introduction
