// Invitation text on the clipboard, the bodies of the paste and review roles,
// the exit codes of the invitation roles and their error box. Runs on the
// calling thread; keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "contacts/operator_introduction.hpp"
#include "platform/result/result.hpp"

namespace invitation_clipboard {

inline constexpr std::string_view CLIPBOARD_BUSY = "CLIPBOARD_BUSY";
inline constexpr std::string_view CLIPBOARD_OWNER_FAILED = "CLIPBOARD_OWNER_FAILED";
inline constexpr std::string_view CLIPBOARD_WRITE_FAILED = "CLIPBOARD_WRITE_FAILED";
inline constexpr std::string_view CLIPBOARD_HAS_NO_TEXT = "CLIPBOARD_HAS_NO_TEXT";
inline constexpr std::string_view CLIPBOARD_TEXT_SIZE_INVALID = "CLIPBOARD_TEXT_SIZE_INVALID";
inline constexpr std::string_view CLIPBOARD_TEXT_INVALID = "CLIPBOARD_TEXT_INVALID";
inline constexpr std::string_view DROP_ONE_INVITATION = "DROP_ONE_INVITATION";

inline constexpr std::string_view ERROR_CAPTION = "Hearthline invitation";
inline constexpr std::string_view COPY_ERROR_TEXT =
    "Could not copy an invitation. If another app is using the clipboard, close it first.";
inline constexpr std::string_view PASTE_ERROR_TEXT =
    "Could not use this invitation. Copy the complete invitation text and try again. It may be "
    "invalid or expired; ask the sender for a new one.";

// The error value whose text is the code.
hl::Error fail(std::string_view code);

// Puts the text on the clipboard; it stays there after this process ends,
// until another program takes the clipboard.
hl::Status write_text(std::string_view text);
// The clipboard's text, untrimmed.
hl::Result<std::string> read_text();

// Body of "paste-invitation": clipboard text, decode, intake.
hl::Status paste_invitation();
hl::Status paste_invitation(const operator_introduction::Consent& consent);
// Body of "review-invitation-file": file, decode, intake.
hl::Status review_file(const std::filesystem::path& path);
hl::Status review_file(const std::filesystem::path& path,
                       const operator_introduction::Consent& consent);

// Exit code 20 to 32 of an invitation role's failure.
int error_code(const hl::Error& error);

// The invitation error box (copying: the copy role's text, else the paste role's).
void show_error(bool copying);

}  // namespace invitation_clipboard
