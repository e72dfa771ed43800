#include "contacts/contact_files.hpp"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/crypto.hpp"
#include "platform/os/files.hpp"
#include "startup/voice_identity.hpp"

namespace contact_files {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // The close result matters after writing.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace

std::optional<std::filesystem::path> product_data_folder() { return hl::os::product_data_folder(); }

hl::Result<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0) return hl::Error::other(std::string(voice_identity::CLOCK_BEFORE_1970));
  return static_cast<std::uint64_t>(seconds);
}

hl::Result<std::string> read(const std::filesystem::path& path, const ReadRules& rules) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!rules.follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st{};
    if (err == ELOOP && !rules.follow_links && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return hl::Error::other(std::string(rules.not_a_file));
    return hl::Error::os(err, path.string());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return hl::Error::os_from_errno(path.string());
  // Pipes and devices are refused too: reading one could block without end.
  if (!S_ISREG(st.st_mode)) return hl::Error::other(std::string(rules.not_a_file));
  if (static_cast<std::uint64_t>(st.st_size) > rules.limit)
    return hl::Error::other(std::string(rules.too_large));
  std::string out;
  out.resize(rules.limit + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::Error::os_from_errno(path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may have grown since it was inspected.
  if (got > rules.limit) return hl::Error::other(std::string(rules.too_large));
  out.resize(got);
  return out;
}

hl::Result<std::optional<std::string>> read_store(const std::filesystem::path& path) {
  auto bytes = hl::os::read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<std::string>();
    return bytes.error();
  }
  return std::optional<std::string>(std::move(*bytes));
}

hl::Status create_folders(const std::filesystem::path& folder) { return hl::os::create_folders(folder); }

hl::Status create_new(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return hl::os::create_new(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

hl::Status create_new(const std::filesystem::path& path, std::string_view bytes) {
  return create_new(path, hl::crypto::as_bytes(bytes));
}

}  // namespace contact_files
