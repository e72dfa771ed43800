// The older invitations window ("legacy-contacts-ui" role). Blocks until it closes.
#pragma once

#include "platform/result/result.hpp"

namespace desktop {

inline constexpr const char* NOT_BUILT = "The invitations window is not built yet";

hl::Status run();

}  // namespace desktop
