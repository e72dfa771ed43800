// UTF-8 checks and conversions, trimming by Unicode white space, full Unicode
// lower-casing. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hl::text {

bool valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD (for showing paths and foreign text).
std::string lossy_utf8(std::string_view s);
// Removes leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view s);
// True when the text is empty or only Unicode white space.
bool blank(std::string_view s);
// Full Unicode case mapping to lower case (may change the length).
std::string to_lower(std::string_view s);
// Invalid UTF-8 and unpaired surrogates become U+FFFD.
std::u16string to_utf16(std::string_view s);
std::string from_utf16(std::u16string_view s);
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// True when a control character (U+0000 to U+001F, U+007F to U+009F) starts at s[i].
bool control_at(std::string_view s, std::size_t i);
// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view s);

}  // namespace hl::text
