// The product data folder and the file disciplines of the stores: atomic
// replacement and create-once publication, folders 0700 and files 0600.
// Blocking file-system calls; thread-safe. Errors are Kind::Os and keep errno.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::os {

using Path = std::filesystem::path;

inline constexpr std::string_view PRODUCT_FOLDER = "Hearthline";

// LOCALAPPDATA when set, else XDG_DATA_HOME (absolute), else HOME/.local/share,
// joined with "Hearthline"; empty variables count as unset. nullopt when none
// applies: each caller has its own error text for that.
std::optional<Path> product_data_folder();

// Creates the folder and every missing folder above it (new ones 0700).
Status create_folders(const Path& folder);

// The whole file.
Result<std::string> read_file(const Path& path);
// False when nothing is at path; other failures are errors.
Result<bool> exists(const Path& path);
// Removes a file; a missing one is not an error.
Status remove_file(const Path& path);
// The names of the entries of a folder (not "." and "..").
Result<std::vector<std::string>> list_folder(const Path& folder);

// What a reader needs to tell that a file changed: its size and modification time, read
// in one call without following a final link; all zero when nothing is there.
struct Stamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the Unix epoch
  bool operator==(const Stamp&) const = default;
};
Stamp stamp(const Path& path);
// The stamp of every entry of a folder (not "." and ".."), in listing order; empty when
// the folder cannot be listed.
using FolderStamps = std::vector<std::pair<std::string, Stamp>>;
FolderStamps folder_stamps(const Path& folder);
// True when the folder lists exactly these entries, in this order, with these stamps;
// it allocates nothing, so that a poll of an unchanged folder stays cheap.
bool same_folder_stamps(const Path& folder, const FolderStamps& known);

// Tells whether a folder's entries may have changed since the last call (one created,
// written, renamed, removed or its attributes changed), from the kernel's change
// notices, so that an unchanged folder costs one read that finds nothing. The first
// call for a folder, and every call while it cannot be watched (missing, or notices
// refused), answers true: the caller then reads the folder itself. Not thread-safe.
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();
  bool changed(const Path& folder);

 private:
  int fd_ = -1;
  int watch_ = -1;
  Path folder_;
};

// The temporary sibling of a target: the extension (after the last dot of the
// name) replaced by a fresh UUID and ".tmp": "audio.json" -> "audio.<uuid>.tmp",
// "name" -> "name.<uuid>.tmp".
Path temporary_sibling(const Path& target);

// Files of the stores: the owner's alone.
inline constexpr unsigned PRIVATE_FILE_MODE = 0600;
// Files meant to be handed on: what the user's umask leaves of 0666.
inline constexpr unsigned SHARED_FILE_MODE = 0666;

// Every writer below first removes the temporary files that a writer killed
// before it could clean up left in the same folder: names of the form of its
// own temporary file with another UUID ("<name>.<uuid>.tmp", "<uuid>.tmp"),
// last changed more than STALE_TEMPORARY_AGE_SECONDS ago.
inline constexpr int STALE_TEMPORARY_AGE_SECONDS = 60;

// The same for a folder whose files are all written by these writers: removes
// the stale temporary files of any target in it ("<stem>.<uuid>.tmp", "<uuid>.tmp").
void remove_stale_temporaries(const Path& folder);

// Replaces target with exactly these bytes: a temporary sibling created new
// (0600), written, flushed to disk, closed and renamed over target, then the
// folder flushed. The folder must exist. Readers see the old or the new file,
// never a partial one. On failure the temporary file is removed when this call
// created it, and the error of the failing step is returned.
Status replace_file(const Path& target, std::string_view bytes);
// The same with the temporary file at `temporary` (a sibling of target) created
// with `mode` (the umask applies), which the replaced file then has.
Status replace_file(const Path& target, std::string_view bytes, unsigned mode, const Path& temporary);

// Creates target with these bytes only when nothing is there: a temporary
// sibling written and flushed, hard-linked to target, then removed. Where the
// file system refuses hard links (EPERM, EOPNOTSUPP, ENOSYS), the file is
// created exclusively at target itself, written and flushed, and removed again
// when that fails. An existing target is the system's EEXIST error. `mode` is
// given to open(2), so the umask applies.
Status create_new(const Path& target, std::string_view bytes, unsigned mode = PRIVATE_FILE_MODE);

enum class Publish {
  Created,    // the file did not exist and now holds the bytes
  Identical,  // a file with exactly these bytes was already there
  Different,  // a file with other bytes is there; it was left untouched
};
// Creates target with these bytes unless something is there already (as
// create_new, mode 0600); an existing target is read and compared.
Result<Publish> create_once(const Path& target, std::string_view bytes);
// The same with the temporary file at `temporary`, a name that must not exist yet.
Result<Publish> create_once(const Path& target, std::string_view bytes, const Path& temporary);

// Test seam: the hard-link call of the create-once writers, link(2) unless
// replaced. Returns the call it replaces.
using LinkCall = int (*)(const char* existing, const char* name);
LinkCall replace_link_call(LinkCall call);

}  // namespace hl::os
