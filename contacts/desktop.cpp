#include "contacts/desktop.hpp"

namespace desktop {

// The window itself is not part of this build; the role fails plainly.
hl::Status run() { return hl::Error::other(NOT_BUILT); }

}  // namespace desktop
