// The process's one Qt application. Created on first use on the calling thread
// (the main thread of the roles that need it); a platform that cannot start
// falls back to Qt's offscreen platform instead of ending the process.
#pragma once

namespace hl::ui {

// Creates the application when there is none yet; false when Qt cannot start at all.
bool ensure_application();

// True when windows and boxes reach a user: a real display, not the offscreen
// or minimal platform, and not a process without any display.
bool interactive_display();

// True when the clipboard is shared with other processes (a real display).
bool shared_clipboard();

}  // namespace hl::ui
