// Asking the signalling server for a signed introduction of this seat, checking
// it, and storing the server's text and its QR drawing once in
// Introductions/Outbound. The request runs on the caller's runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"

#include "contacts/kyr_introduction.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/result/result.hpp"

namespace introduction_client {

inline constexpr std::string_view INTRODUCTION_HTTP_ERROR = "INTRODUCTION_HTTP_ERROR";
inline constexpr std::string_view INTRODUCTION_VERIFY_FAILED = "INTRODUCTION_VERIFY_FAILED";
inline constexpr std::string_view INTRODUCTION_ID_NOT_FILENAME_SAFE = "INTRODUCTION_ID_NOT_FILENAME_SAFE";
inline constexpr std::string_view INTRODUCTION_QR_PAYLOAD_TOO_LARGE = "INTRODUCTION_QR_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID =
    "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID";

struct PersistedIntroduction {
  kyr_introduction::KyrAuthorizedIntroduction introduction;
  std::filesystem::path json_path;
  std::filesystem::path svg_path;
};

// At most this many characters of the server's text go into INTRODUCTION_HTTP_ERROR.
inline constexpr std::size_t REFUSAL_TEXT_LIMIT = 512;

// "INTRODUCTION_HTTP_ERROR:{status}:{text}": the server's text trimmed, cut to
// REFUSAL_TEXT_LIMIT characters and its control characters replaced by U+FFFD, so
// that it cannot write terminal control sequences wherever the error is shown.
std::string refusal_text(long status, std::string_view body);

// Awaited by the command-line roles.
hl::rt::Task<hl::Result<PersistedIntroduction>> request_secure_introduction();

// Stores the verified reply text and its QR drawing; the drawing is made before
// anything is written.
hl::Result<PersistedIntroduction> persist_verified_introduction(
    std::string_view reply_text, kyr_introduction::KyrAuthorizedIntroduction introduction);

// Creates the file once with these bytes, flushed; an existing file is an error
// and is never touched, and the final name never holds a partial file.
hl::Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The issuer's Ed25519 key from the HEARTHLINE_ISSUER_PUBLIC_KEY setting.
hl::Result<hl::crypto::PublicKey> introduction_public_key();

// The QR drawing of a text as the stored SVG document.
hl::Result<std::string> qr_svg(std::string_view text);

}  // namespace introduction_client
