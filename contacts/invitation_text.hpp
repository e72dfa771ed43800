// Invitation text ("HEARTHLINE-INVITATION-V1:" and the Base64 of an
// introduction file) and invitation files. Pure apart from read_file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"

namespace invitation_text {

inline constexpr std::string_view PREFIX = "HEARTHLINE-INVITATION-V1:";
inline constexpr std::size_t PAYLOAD_LIMIT = 65536;
inline constexpr std::size_t TEXT_LIMIT = 90000;
inline constexpr std::size_t FILE_LIMIT = 180002;

inline constexpr std::string_view INVITATION_TOO_LARGE = "INVITATION_TOO_LARGE";
inline constexpr std::string_view INVITATION_EMPTY = "INVITATION_EMPTY";
inline constexpr std::string_view NOT_AN_HEARTHLINE_INVITATION = "NOT_AN_HEARTHLINE_INVITATION";
inline constexpr std::string_view INVITATION_ENCODING_INVALID = "INVITATION_ENCODING_INVALID";
inline constexpr std::string_view INVITATION_SIZE_INVALID = "INVITATION_SIZE_INVALID";
inline constexpr std::string_view INVITATION_NOT_A_FILE = "INVITATION_NOT_A_FILE";
inline constexpr std::string_view INVITATION_FILE_ENCODING = "INVITATION_FILE_ENCODING";

using Bytes = std::vector<std::uint8_t>;

// The prefix and the padded standard Base64 of 1 to 65,536 payload bytes.
hl::Result<std::string> encode(std::span<const std::uint8_t> payload);
// The payload of an invitation text (surrounding white space and byte order marks tolerated).
hl::Result<Bytes> decode(std::string_view text);
// The trimmed invitation text of a file (UTF-8, or UTF-16 with its mark); known to decode.
hl::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace invitation_text
