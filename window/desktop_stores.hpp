// The window's reads of the contact stores on its 200 ms timer, skipped while the files
// they come from are unchanged: each read is keyed by the size and modification time of
// every file it depends on (the installation identifier, the pairing cache, the folder of
// the create-once relationship records, the pending store), so its result stays what a
// fresh read gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result/result.hpp"

namespace voice_desktop {

struct FileStamp {
  std::string path;
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // nanoseconds of the file clock
  bool operator==(const FileStamp&) const = default;
};
using Stamps = std::vector<FileStamp>;

FileStamp stamp(const std::filesystem::path& path);

class StoreReads {
 public:
  // voice_call::contacts, read again only when a file it reads changed.
  const std::vector<std::string>& callable();
  // pending_contacts::summary, the same way (failures are not kept).
  hl::Result<std::string> summary();
  // Forget everything: the next reads go to the files.
  void clear();

 private:
  std::optional<Stamps> callable_key_;
  std::vector<std::string> callable_;
  std::optional<Stamps> summary_key_;
  std::string summary_;
};

}  // namespace voice_desktop
