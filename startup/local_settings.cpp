#include "startup/local_settings.hpp"

#include "platform/os/files.hpp"

namespace local_settings {

hl::Status write(const std::filesystem::path& path, std::string_view bytes) {
  const auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return hl::Error::other(std::string(SETTINGS_DIRECTORY_UNAVAILABLE));
  }
  HL_TRY(hl::os::create_folders(parent));
  return hl::os::replace_file(path, bytes);
}

}  // namespace local_settings
