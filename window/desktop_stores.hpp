// The window's reads of the contact stores on its 200 ms timer, skipped while the files
// they come from are unchanged: each read is keyed by the size and modification time of
// every file it depends on (the installation identifier, the pairing cache, each
// relationship record, the name store, the pending store), so its result stays what a
// fresh read gives. The records' folder is looked at only after a change notice for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact_names.hpp"
#include "platform/os/files.hpp"
#include "platform/result/result.hpp"

namespace voice_desktop {

struct FileStamp {
  std::string path;
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileStamp&) const = default;
};
using Stamps = std::vector<FileStamp>;

FileStamp stamp(const std::filesystem::path& path);

class StoreReads {
 public:
  // voice_call::contacts, read again only when a file it reads changed.
  const std::vector<std::string>& callable();
  // contact_names::load, the same way (failures are not kept); `read` tells whether this
  // call went to the files, so that an unchanged store needs no comparison.
  const hl::Result<contact_names::NameMap>& names(bool* read = nullptr);
  // pending_contacts::summary, the same way (failures are not kept).
  hl::Result<std::string> summary();
  // Forget everything: the next reads go to the files.
  void clear();

 private:
  std::optional<Stamps> callable_key_;
  hl::os::FolderStamps records_key_;  // the relationship records, with callable_key_
  hl::os::FolderWatch records_watch_;  // spares the records' stamps while nothing changed
  std::vector<std::string> callable_;
  std::optional<Stamps> names_key_;
  hl::Result<contact_names::NameMap> names_ = contact_names::NameMap{};
  std::optional<Stamps> summary_key_;
  std::string summary_;
};

}  // namespace voice_desktop
