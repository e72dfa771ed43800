// File access of the contact stores: bounded reads of regular files, and files
// created once under their final name only when complete (temporary sibling,
// flush, hard link), so no reader ever meets a partial record. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace contact_files {

// The product data folder ("Hearthline" in the user's local data folder), or
// nullopt when the environment names none.
std::optional<std::filesystem::path> product_data_folder();

// Whole seconds since 1970 from the system clock; an error for a clock before 1970.
hl::Result<std::uint64_t> unix_now();

struct ReadRules {
  std::size_t limit;       // a file of more bytes is refused
  bool follow_links;       // false: a symbolic link is refused like a directory
  std::string_view not_a_file;  // error text for a directory, link, device or pipe
  std::string_view too_large;   // error text for a file over the limit
};

// The whole file; errors of opening and reading are the system's.
hl::Result<std::string> read(const std::filesystem::path& path, const ReadRules& rules);

// A store's whole file, or nullopt when there is none.
hl::Result<std::optional<std::string>> read_store(const std::filesystem::path& path);

// Creates the folder and its missing parents (owner-only access).
hl::Status create_folders(const std::filesystem::path& folder);

// Publishes `bytes` at `path` only if nothing is there: an existing file is the
// system's "exists" error and stays as it was.
hl::Status create_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
hl::Status create_new(const std::filesystem::path& path, std::string_view bytes);

}  // namespace contact_files
