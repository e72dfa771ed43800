#include "platform/os/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/crypto/crypto.hpp"
#include "platform/os/files.hpp"

namespace hl::os {

namespace {

constexpr std::chrono::milliseconds kPollInterval{10};

Result<Path> lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  Path folder;
  if (runtime && runtime[0] == '/') {
    folder = Path(runtime) / PRODUCT_FOLDER;
  } else if (auto data = product_data_folder()) {
    folder = *data / "Locks";
  } else {
    return Error::other("No folder for lock files: XDG_RUNTIME_DIR and the data folder are unset");
  }
  HL_TRY(create_folders(folder));
  return folder;
}

// A file name for any lock name; names that needed changing get a digest so
// that two different names never share a file.
std::string file_name(std::string_view name) {
  std::string out;
  bool changed = name.empty();
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    out += plain ? c : '_';
    changed = changed || !plain;
  }
  if (changed) {
    out += '-';
    out += crypto::hex_lower(crypto::sha256(crypto::as_bytes(name))).substr(0, 16);
  }
  return out + ".lock";
}

Result<int> open_lock_file(std::string_view name) {
  HL_TRY_ASSIGN(const Path folder, lock_folder());
  const Path path = folder / file_name(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os_from_errno("open lock " + path.string());
  return fd;
}

// True when taken, false when another holder has it.
Result<bool> try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Error::os_from_errno("lock");
  }
}

}  // namespace

Result<std::optional<NamedLock>> NamedLock::try_acquire(std::string_view name) {
  return acquire(name, std::chrono::milliseconds(0));
}

Result<std::optional<NamedLock>> NamedLock::acquire(std::string_view name,
                                                    std::chrono::milliseconds limit) {
  HL_TRY_ASSIGN(const int fd, open_lock_file(name));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = try_flock(fd);
    if (!taken.ok()) {
      ::close(fd);
      return taken.error();
    }
    if (*taken) return std::optional<NamedLock>(NamedLock(std::string(name), fd));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return std::optional<NamedLock>();
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedLock::~NamedLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

}  // namespace hl::os
