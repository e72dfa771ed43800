// The open and save dialogs for invitation files (Qt's file dialog, owned by
// the legacy window). Window thread; blocks until the dialog closes.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result/result.hpp"

class QWidget;

namespace invitation_files {

inline constexpr const char* OPEN_TITLE = "Open invitation";
inline constexpr const char* SAVE_TITLE = "Save invitation to send";
inline constexpr const char* SAVE_NAME = "Hearthline-invitation.hearthline";

// The chosen path, nothing when the user cancelled, or FILE_PATH_INVALID.
hl::Result<std::optional<std::filesystem::path>> choose(QWidget* owner, bool save);

}  // namespace invitation_files
