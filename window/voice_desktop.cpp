#include "window/voice_desktop.hpp"

namespace voice_desktop {

// The window itself is not part of this build; the role fails plainly instead of
// pretending to have shown anything.
hl::Status run() { return hl::Error::other(NOT_BUILT); }

}  // namespace voice_desktop
