#include "platform/os/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/crypto/crypto.hpp"

namespace hl::os {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Error os_error(const std::string& context, int err = errno) {
  return Error::os(err, context);
}

Status write_all(int fd, std::string_view bytes, const Path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Path folder_of(const Path& target) {
  Path parent = target.parent_path();
  return parent.empty() ? Path(".") : parent;
}

// Flushes the folder's entries to disk (best effort: the file is in place already).
void sync_folder(const Path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::atomic<LinkCall> link_call{&::link};

// The stem that temporary_sibling keeps of a target's name.
std::string stem_of(const Path& target) {
  std::string name = target.filename().string();
  // As for extensions generally, a leading dot does not start one.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// "<8>-<4>-4<3>-[89ab]<3>-<12>" in lower-case hexadecimal, as uuid_v4 writes it.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

constexpr std::size_t TEMPORARY_TAIL = 36 + 4;  // "<uuid>.tmp"

// "<prefix><uuid>.tmp", the name of a temporary file of the writers below.
bool temporary_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + TEMPORARY_TAIL && name.starts_with(prefix) && name.ends_with(".tmp") &&
         is_uuid_v4(name.substr(prefix.size(), 36));
}

// Removes the regular files of `folder` whose names `leftover` picks, last
// changed more than STALE_TEMPORARY_AGE_SECONDS ago. Best effort: what cannot
// be listed or removed is left as it is.
template <class Pick>
void remove_old(const Path& folder, Pick leftover) {
  auto names = list_folder(folder);
  if (!names.ok()) return;
  const std::time_t before = std::time(nullptr) - STALE_TEMPORARY_AGE_SECONDS;
  for (const std::string& name : *names) {
    if (!leftover(std::string_view(name))) continue;
    const Path path = folder / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < before) ::unlink(path.c_str());
  }
}

// Removes what a killed writer left of the same kind as `temp`: names that are
// temp's with another UUID.
void remove_stale_temporaries_of(const Path& temp) {
  const std::string own = temp.filename().string();
  if (own.size() < TEMPORARY_TAIL) return;
  const std::string prefix = own.substr(0, own.size() - TEMPORARY_TAIL);
  if (!temporary_name(own, prefix)) return;
  remove_old(folder_of(temp), [&](std::string_view name) { return temporary_name(name, prefix); });
}

// Writes all bytes to a new file at `path`, flushes and closes it; the file is
// removed again when a step fails.
Status write_new(const Path& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return os_error("create " + path.string());
  Status written = write_all(fd, bytes, path);
  if (written.ok() && ::fsync(fd) != 0) written = os_error("flush " + path.string());
  if (::close(fd) != 0 && written.ok()) written = os_error("close " + path.string());
  if (!written.ok()) ::unlink(path.c_str());
  return written;
}

// A new temporary file holding the bytes, flushed and closed, after the stale
// ones of its kind are gone. On failure the name is removed only when this call
// created it.
Result<Path> write_temporary(const Path& temp, std::string_view bytes, unsigned mode) {
  remove_stale_temporaries_of(temp);
  HL_TRY(write_new(temp, bytes, mode));
  return temp;
}

// link(2) refusals that mean the file system has no hard links at all.
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// create_new with the temporary file at `temp`.
Status link_new(const Path& target, std::string_view bytes, unsigned mode, const Path& temp_name) {
  HL_TRY_ASSIGN(const Path temp, write_temporary(temp_name, bytes, mode));
  const int linked = link_call.load()(temp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  Status created;
  if (linked != 0) {
    // Without hard links, creating the target exclusively still never replaces
    // anything; only a reader racing the write may see it partly written.
    created = links_unsupported(err) ? write_new(target, bytes, mode) : os_error("link " + target.string(), err);
  }
  sync_folder(folder_of(target));
  return created;
}

}  // namespace

std::optional<Path> product_data_folder() {
  if (auto v = variable("LOCALAPPDATA")) return Path(*v) / PRODUCT_FOLDER;
  if (auto v = variable("XDG_DATA_HOME"); v && v->front() == '/') {
    return Path(*v) / PRODUCT_FOLDER;
  }
  if (auto v = variable("HOME")) return Path(*v) / ".local" / "share" / PRODUCT_FOLDER;
  return std::nullopt;
}

Status create_folders(const Path& folder) {
  Path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return os_error("create folder " + partial.string());
    }
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return os_error("create folder " + folder.string());
  if (!S_ISDIR(st.st_mode)) return os_error("create folder " + folder.string(), ENOTDIR);
  return {};
}

Result<std::string> read_file(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open " + path.string());
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error("read " + path.string(), err);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<bool> exists(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_error("stat " + path.string());
}

Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove " + path.string());
  return {};
}

namespace {
Stamp stamp_of(const struct stat& st) {
  return {true, static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

Stamp stamp(const Path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

namespace {
// Calls `each` (name, stamp) for every entry until it returns false. Returns whether it
// went through the whole listing; a folder that cannot be listed counts as empty.
template <class Each>
bool each_stamp(const Path& folder, Each&& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return true;
  const int fd = ::dirfd(dir);
  bool whole = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry removed between the listing and the look is kept as absent.
    const Stamp s = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? stamp_of(st) : Stamp{};
    if (!each(name, s)) {
      whole = false;
      break;
    }
  }
  ::closedir(dir);
  return whole;
}
}  // namespace

FolderStamps folder_stamps(const Path& folder) {
  FolderStamps out;
  each_stamp(folder, [&out](std::string_view name, const Stamp& s) {
    out.emplace_back(std::string(name), s);
    return true;
  });
  return out;
}

bool same_folder_stamps(const Path& folder, const FolderStamps& known) {
  std::size_t i = 0;
  const bool whole = each_stamp(folder, [&](std::string_view name, const Stamp& s) {
    if (i == known.size() || known[i].first != name || !(known[i].second == s)) return false;
    ++i;
    return true;
  });
  return whole && i == known.size();
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::changed(const Path& folder) {
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return true;
  }
  if (watch_ < 0 || folder != folder_) {
    if (watch_ >= 0) ::inotify_rm_watch(fd_, watch_);
    folder_ = folder;
    watch_ = ::inotify_add_watch(fd_, folder.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    // Notices of the old folder, or of none, say nothing about this one.
    alignas(inotify_event) char drain[4096];
    while (::read(fd_, drain, sizeof drain) > 0) {
    }
    return true;
  }
  alignas(inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // The folder itself went away, or notices were lost: watch it afresh next time.
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) watch_ = -1;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return any;
}

Result<std::vector<std::string>> list_folder(const Path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return os_error("list " + folder.string());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return os_error("list " + folder.string(), err);
  return names;
}

void remove_stale_temporaries(const Path& folder) {
  remove_old(folder, [](std::string_view name) {
    if (name.size() < TEMPORARY_TAIL) return false;
    const std::string_view prefix = name.substr(0, name.size() - TEMPORARY_TAIL);
    return (prefix.empty() || prefix.ends_with('.')) && temporary_name(name, prefix);
  });
}

Path temporary_sibling(const Path& target) {
  return target.parent_path() / (stem_of(target) + "." + crypto::uuid_v4() + ".tmp");
}

Status replace_file(const Path& target, std::string_view bytes) {
  return replace_file(target, bytes, PRIVATE_FILE_MODE, temporary_sibling(target));
}

Status replace_file(const Path& target, std::string_view bytes, unsigned mode, const Path& temporary) {
  HL_TRY_ASSIGN(const Path temp, write_temporary(temporary, bytes, mode));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_error("replace " + target.string(), err);
  }
  sync_folder(folder_of(target));
  return {};
}

Status create_new(const Path& target, std::string_view bytes, unsigned mode) {
  return link_new(target, bytes, mode, temporary_sibling(target));
}

Result<Publish> create_once(const Path& target, std::string_view bytes) {
  return create_once(target, bytes, temporary_sibling(target));
}

Result<Publish> create_once(const Path& target, std::string_view bytes, const Path& temporary) {
  Status created = link_new(target, bytes, PRIVATE_FILE_MODE, temporary);
  if (created.ok()) return Publish::Created;
  if (!created.error().already_exists()) return created.error();
  HL_TRY_ASSIGN(const std::string existing, read_file(target));
  return existing == bytes ? Publish::Identical : Publish::Different;
}

LinkCall replace_link_call(LinkCall call) { return link_call.exchange(call); }

}  // namespace hl::os
