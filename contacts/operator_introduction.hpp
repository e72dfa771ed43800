// The introduction intake that every way of receiving an introduction ends in
// (stored in Introductions/Inbound, presented, accepted only with the user's
// consent), and the QR window and camera scan roles. Runs on the caller's
// thread; the consent box blocks it until answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace operator_introduction {

inline constexpr std::size_t PAYLOAD_LIMIT = 65536;
inline constexpr std::string_view QR_PAYLOAD_TOO_LARGE = "QR_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view QR_PAYLOAD_NOT_JSON = "QR_PAYLOAD_NOT_JSON";
inline constexpr std::string_view QR_SCAN_TIMEOUT = "QR_SCAN_TIMEOUT";
inline constexpr std::string_view ACCEPT_DIALOG_RESULT_INVALID = "ACCEPT_DIALOG_RESULT_INVALID";
inline constexpr std::string_view CONSENT_CAPTION = "Hearthline";

// Asks the user whether to accept; gets the box's text and returns the box's
// result (hl::ui::RESULT_YES, hl::ui::RESULT_NO, or anything else for a box
// that could not be shown).
using Consent = std::function<int(const std::string& text)>;

// The Yes/No question box of the platform; with no display it never answers Yes.
Consent default_consent();

// The question shown before accepting.
std::string consent_text(std::string_view from_seat_id, std::string_view introduction_id);

// Stores, presents and, with consent, accepts an introduction payload; prints
// its KEY=VALUE lines on standard output.
hl::Status receive_invitation_payload(std::span<const std::uint8_t> payload);
hl::Status receive_invitation_payload(std::span<const std::uint8_t> payload,
                                      const Consent& consent);

// The QR window of "add-hearthline" (display_qr_native.hpp); prints its lines
// and returns once the user has closed the window.
hl::Status display_qr_native(const std::filesystem::path& introduction_path);
// The camera scan of "scan-hearthline" (scan_hearthline.hpp), ending in the intake.
hl::Status scan_hearthline();

}  // namespace operator_introduction
