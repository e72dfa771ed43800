#include "contacts/pairing_desktop.hpp"

namespace pairing_desktop {

// The window itself is not part of this build; the role fails plainly.
hl::Status run() { return hl::Error::other(NOT_BUILT); }

}  // namespace pairing_desktop
