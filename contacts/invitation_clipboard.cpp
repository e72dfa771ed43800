#include "contacts/invitation_clipboard.hpp"

#include <array>

#include "contacts/introduction_client.hpp"
#include "contacts/invitation_text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/ui/clipboard.hpp"
#include "platform/ui/message_box.hpp"

namespace invitation_clipboard {

namespace {

// Largest clipboard block accepted, in bytes with the terminating NUL.
constexpr std::size_t BLOCK_LIMIT = 180002;

// Strict UTF-16 to UTF-8; nullopt for an unpaired surrogate.
std::optional<std::string> strict_utf8(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return hl::text::from_utf16(units);
}

hl::Status receive(hl::Result<invitation_text::Bytes> payload, const operator_introduction::Consent& consent) {
  if (!payload) return payload.error();
  return operator_introduction::receive_invitation_payload(*payload, consent);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The program's own codes are errors of kind Other; texts of the server, the
// JSON reader or the HTTPS client are never searched for them, not even the
// server's text that a refused introduction carries after its status.
std::string own_codes(const hl::Error& error) {
  std::string text;
  for (const hl::Error* e = &error; e != nullptr; e = e->inner()) {
    if (e->kind() != hl::Error::Kind::Other) continue;
    if (e->text().starts_with(introduction_client::INTRODUCTION_HTTP_ERROR)) {
      text += std::string(introduction_client::INTRODUCTION_HTTP_ERROR) + "\n";
    } else {
      text += e->text() + "\n";
    }
  }
  return text;
}

bool json_error(const hl::Error& error) {
  for (const hl::Error* e = &error; e != nullptr; e = e->inner())
    if (e->kind() == hl::Error::Kind::Json) return true;
  return false;
}

}  // namespace

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

hl::Status write_text(std::string_view text) {
  if (text.size() > invitation_text::TEXT_LIMIT) return fail(invitation_text::INVITATION_TOO_LARGE);
  auto written = hl::ui::set_clipboard_text(text);
  if (written) return {};
  const std::string& reason = written.error().text();
  if (reason == hl::ui::kClipboardUnavailable) return fail(CLIPBOARD_BUSY);
  if (reason == hl::ui::kClipboardOwnerFailed) return fail(CLIPBOARD_OWNER_FAILED);
  return fail(CLIPBOARD_WRITE_FAILED);
}

hl::Result<std::string> read_text() {
  auto read = hl::ui::clipboard_text();
  if (!read) return fail(CLIPBOARD_BUSY);
  if (!read->has_value()) return fail(CLIPBOARD_HAS_NO_TEXT);
  std::u16string_view units = **read;
  // The block holds the text and its terminating NUL; the text ends at the first NUL.
  const std::size_t block = (units.size() + 1) * 2;
  if (block > BLOCK_LIMIT) return fail(CLIPBOARD_TEXT_SIZE_INVALID);
  units = units.substr(0, units.find(u'\0'));
  auto text = strict_utf8(units);
  if (!text) return fail(CLIPBOARD_TEXT_INVALID);
  return *text;
}

hl::Status paste_invitation() { return paste_invitation(operator_introduction::default_consent()); }

hl::Status paste_invitation(const operator_introduction::Consent& consent) {
  HL_TRY_ASSIGN(const std::string text, read_text());
  return receive(invitation_text::decode(text), consent);
}

hl::Status review_file(const std::filesystem::path& path) {
  return review_file(path, operator_introduction::default_consent());
}

hl::Status review_file(const std::filesystem::path& path, const operator_introduction::Consent& consent) {
  HL_TRY_ASSIGN(const std::string text, invitation_text::read_file(path));
  return receive(invitation_text::decode(text), consent);
}

int error_code(const hl::Error& error) {
  const std::string text = own_codes(error);
  const auto any = [&](std::initializer_list<std::string_view> parts) {
    for (auto p : parts)
      if (contains(text, p)) return true;
    return false;
  };
  if (any({invitation_text::INVITATION_EMPTY})) return 20;
  if (any({invitation_text::NOT_AN_HEARTHLINE_INVITATION})) return 21;
  if (any({invitation_text::INVITATION_ENCODING_INVALID, invitation_text::INVITATION_FILE_ENCODING,
           operator_introduction::QR_PAYLOAD_NOT_JSON}) ||
      json_error(error))
    return 22;
  if (any({invitation_text::INVITATION_TOO_LARGE, invitation_text::INVITATION_SIZE_INVALID,
           CLIPBOARD_TEXT_SIZE_INVALID}))
    return 23;
  if (any({"Expired", "EXPIRED"})) return 24;
  if (any({"SELF_CONTACT_NOT_PERMITTED"})) return 25;
  if (any({"REMOTE_INTRODUCTION_VERIFY_FAILED"})) return 26;
  if (any({CLIPBOARD_HAS_NO_TEXT})) return 27;
  if (any({CLIPBOARD_BUSY})) return 28;
  if (any({DROP_ONE_INVITATION})) return 29;
  if (error.kind() == hl::Error::Kind::Os && error.already_exists()) return 30;
  if (error.kind() == hl::Error::Kind::Os && error.access_denied()) return 31;
  return 32;
}

void show_error(bool copying) {
  hl::ui::message_box(ERROR_CAPTION, copying ? COPY_ERROR_TEXT : PASTE_ERROR_TEXT, hl::ui::Buttons::Ok,
                      hl::ui::Icon::Error);
}

}  // namespace invitation_clipboard
