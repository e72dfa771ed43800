// The calling window: the process entry runs it on the main thread with no
// argument, "--visual-review" or the "voice-ui" role. Blocks until the window closes.
#pragma once

#include "platform/result/result.hpp"

namespace voice_desktop {

inline constexpr const char* NOT_BUILT = "The calling window is not built yet";

hl::Status run();

}  // namespace voice_desktop
