// Contact display names: the paired contacts' own names overlaid by the local
// names the user chose (Voice/contact-names.json, written under the store
// lock). Blocking file access; safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace contact_names {

inline constexpr std::string_view SETTINGS_DIRECTORY_UNAVAILABLE = "Settings directory unavailable";
inline constexpr std::string_view ENTER_CONTACT_NAME = "Enter a contact name of 1–80 characters.";
inline constexpr std::string_view UNNAMED_CONTACT = "Unnamed contact";
inline constexpr std::size_t NAME_LIMIT = 80;

using NameMap = std::map<std::string, std::string>;

// Not blank, at most 80 characters, no control character (U+0000-U+001F, U+007F-U+009F).
bool acceptable_name(std::string_view name);

hl::Result<std::filesystem::path> path();
// The local store alone; a missing file is none.
hl::Result<NameMap> local_names();
// Paired names with the local names over them.
hl::Result<NameMap> load();
// The stored name when it is not blank, else "Unnamed contact".
std::string display(const NameMap& names, std::string_view seat_id);
// Renames a contact (the name is trimmed and checked).
hl::Status set(std::string_view seat_id, std::string_view name);
// Gives a first local name unless the seat has one.
hl::Status set_if_absent(std::string_view seat_id, std::string_view name);

}  // namespace contact_names
