#include "server/signal_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/files.hpp"

namespace signal_files {

namespace {

// Sets the mode through a descriptor of the entry itself, so that a link in a
// file's place is never followed (it is left as it is, like anything that is
// not a regular file).
hl::Status tighten(const std::string& path, mode_t mode, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : O_NOFOLLOW));
  if (fd < 0) {
    if (!folder && (errno == ENOENT || errno == ELOOP)) return {};
    return hl::Error::os_from_errno(path);
  }
  struct stat st {};
  hl::Status outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = hl::Error::os_from_errno(path);
  } else if (!folder && !S_ISREG(st.st_mode)) {
    // not ours to change
  } else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    outcome = hl::Error::os_from_errno(path);
  }
  ::close(fd);
  return outcome;
}

}  // namespace

std::string path(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

hl::Status prepare(const std::string& folder) {
  HL_TRY(hl::os::create_folders(folder));
  HL_TRY(tighten(folder, 0700, true));
  for (std::string_view name : ALL) HL_TRY(tighten(path(folder, name), 0600, false));
  return {};
}

}  // namespace signal_files
