#include "startup/product_data.hpp"

#include "platform/os/files.hpp"

namespace product_data {

hl::Result<std::filesystem::path> authority_directory() {
  auto folder = hl::os::product_data_folder();
  if (!folder) return hl::Error::other(std::string(LOCALAPPDATA_NOT_AVAILABLE));
  return *folder / BETA_FOLDER;
}

hl::Status publish_new(const std::filesystem::path& path, std::string_view bytes) {
  const auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return hl::Error::other(std::string(STATE_DIRECTORY_MISSING));
  }
  HL_TRY(hl::os::create_folders(parent));
  HL_TRY_ASSIGN(const hl::os::Publish outcome, hl::os::create_once(path, bytes));
  if (outcome == hl::os::Publish::Different) {
    return hl::Error::other(std::string(EXISTING_STATE_DIFFERS));
  }
  return {};
}

}  // namespace product_data
