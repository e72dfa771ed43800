#include "contacts/secure_introduction.hpp"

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

hl::Result<SecureIntroduction> read(const hl::json::Node&) {
  return hl::Error::other("Introduction reading is not built yet");
}

hl::Result<std::string> write_canonical(const SecureIntroduction&) {
  return hl::Error::other("Introduction writing is not built yet");
}

}  // namespace secure_introduction
