// Where the product's stores live, and creation of files that are written
// exactly once (installation identifier, device binding). Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result/result.hpp"

namespace product_data {

// Error texts (kind Other).
inline constexpr std::string_view LOCALAPPDATA_NOT_AVAILABLE = "LOCALAPPDATA_NOT_AVAILABLE";
inline constexpr std::string_view STATE_DIRECTORY_MISSING = "State directory missing";
inline constexpr std::string_view EXISTING_STATE_DIFFERS =
    "Existing state differs; recovery is required";

inline constexpr std::string_view BETA_FOLDER = "Beta";

// The product data folder joined with "Beta"; neither created nor checked.
// Without a data folder: LOCALAPPDATA_NOT_AVAILABLE.
hl::Result<std::filesystem::path> authority_directory();

// Creates the file at path with these bytes unless a file with exactly these
// bytes is there already (success, file untouched); other bytes there fail
// with EXISTING_STATE_DIFFERS and the file is left as it is. Missing folders
// above path are created. Safe against concurrent creation by other processes.
hl::Status publish_new(const std::filesystem::path& path, std::string_view bytes);

}  // namespace product_data
