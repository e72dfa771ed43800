// The process's one Qt application. Created on first use on the calling thread
// (the main thread of the roles that need it). Qt's offscreen platform is used only
// when QT_QPA_PLATFORM asks for it (the tests): a window nobody can see would hold
// its locks and run for ever.
#pragma once

#include "platform/result/result.hpp"

namespace hl::ui {

// Creates the application on a display a user sees, or on the platform that
// QT_QPA_PLATFORM names; the error says why no window can open. Checked once.
hl::Status open_display();

// open_display() as a flag.
bool ensure_application();

// True when windows and boxes reach a user: a real display, not the offscreen
// or minimal platform, and not a process without any display.
bool interactive_display();

// True when the clipboard is shared with other processes (a real display).
bool shared_clipboard();

}  // namespace hl::ui
