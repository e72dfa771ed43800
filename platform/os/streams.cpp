#include "platform/os/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace hl::os {

namespace {

void write_skipping_failures(int fd, std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // absent, closed or broken: skipped
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void guard_standard_streams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void write_stdout(std::string_view text) {
  write_skipping_failures(1, stdout, text);
}
void write_stderr(std::string_view text) {
  write_skipping_failures(2, stderr, text);
}

}  // namespace hl::os
