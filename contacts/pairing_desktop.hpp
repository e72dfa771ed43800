// The contacts and invitations window ("contacts-ui" role). Blocks until it closes.
#pragma once

#include "platform/result/result.hpp"

namespace pairing_desktop {

inline constexpr const char* NOT_BUILT = "The contacts window is not built yet";

hl::Status run();

}  // namespace pairing_desktop
