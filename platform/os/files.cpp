#include "platform/os/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// A new temporary file holding the bytes, flushed and closed. On failure the
// name is removed only when this call created it.
Result<Path> write_temporary(const Path& temp, std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("create " + temp.string());
  Status written = write_all(fd, bytes, temp);
  if (written.ok() && ::fsync(fd) != 0) written = os_error("flush " + temp.string());
  if (::close(fd) != 0 && written.ok()) written = os_error("close " + temp.string());
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written.error();
  }
  return temp;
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

Status overwrite_file(const Path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("open " + path.string());
  Status written = write_all(fd, bytes, path);
  if (::close(fd) != 0 && written.ok()) written = os_error("close " + path.string());
  return written;
}

Path temporary_sibling(const Path& target) {
  std::string name = target.filename().string();
  // As for extensions generally, a leading dot does not start one.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return target.parent_path() / (name + "." + crypto::uuid_v4() + ".tmp");
}

Status replace_file(const Path& target, std::string_view bytes) {
  HL_TRY_ASSIGN(const Path temp, write_temporary(temporary_sibling(target), bytes));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_error("replace " + target.string(), err);
  }
  sync_folder(folder_of(target));
  return {};
}

Result<Publish> create_once(const Path& target, std::string_view bytes) {
  return create_once(target, bytes, temporary_sibling(target));
}

Result<Publish> create_once(const Path& target, std::string_view bytes, const Path& temporary) {
  HL_TRY_ASSIGN(const Path temp, write_temporary(temporary, bytes));
  const int linked = ::link(temp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  sync_folder(folder_of(target));
  if (linked == 0) return Publish::Created;
  if (err != EEXIST) return os_error("link " + target.string(), err);
  HL_TRY_ASSIGN(const std::string existing, read_file(target));
  return existing == bytes ? Publish::Identical : Publish::Different;
}

}  // namespace hl::os
