// Text on the system clipboard through Qt. On a shared display the text is
// handed to a detached child process that keeps serving it until another
// owner takes the clipboard, so it outlives a short-lived writer; on Qt's
// offscreen platform the clipboard is this process's own. Blocking, bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace hl::ui {

// Error texts (kind Other).
inline constexpr const char* kClipboardUnavailable = "clipboard unavailable";
inline constexpr const char* kClipboardOwnerFailed = "clipboard owner could not be started";
inline constexpr const char* kClipboardWriteFailed = "clipboard did not take the text";

// Publishes UTF-8 text on the clipboard.
Status set_clipboard_text(std::string_view text);
// The clipboard's text as UTF-16 code units, or nullopt when it holds no text.
Result<std::optional<std::u16string>> clipboard_text();

}  // namespace hl::ui
