// Whole-file atomic replacement of settings and stores that change. Blocking;
// no locking (last writer wins); callers that read, change and write serialise
// that themselves.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result/result.hpp"

namespace local_settings {

inline constexpr std::string_view SETTINGS_DIRECTORY_UNAVAILABLE = "Settings directory unavailable";

// Creates the missing folders above path, then replaces the file with exactly
// these bytes; readers see the old file or the new one. Errors: the text above
// for a path without a parent folder, else the file-system error unchanged.
hl::Status write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace local_settings
