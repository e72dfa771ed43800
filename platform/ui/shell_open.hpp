// Opens an address in the user's browser through the desktop's opener (xdg-open, found
// on PATH), the address as its one argument and no shell in between. Returns at once:
// the opener runs detached.
#pragma once

#include <string_view>

namespace hl::ui {

// True when the opener was started for the address.
bool open_address(std::string_view address);

}  // namespace hl::ui
