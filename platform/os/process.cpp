#include "platform/os/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace hl::os {

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// Children left to run; reaped whenever this layer is used again.
std::mutex detached_mutex;
std::vector<pid_t> detached;

void reap_detached() {
  std::lock_guard lock(detached_mutex);
  std::erase_if(detached, [](pid_t pid) {
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

Result<pid_t> spawn_at(const char* path, const std::string& argv0,
                       const std::vector<std::string>& args, bool new_session = false) {
  reap_detached();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     (new_session ? POSIX_SPAWN_SETSID : 0)));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, path, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Error::os(err, std::string("start ") + argv0);
  return pid;
}

}  // namespace

Result<Path> own_executable() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return Error::os_from_errno("/proc/self/exe");
  buffer.resize(static_cast<std::size_t>(n));
  return Path(buffer);
}

Result<Child> Child::spawn(const Path& program, const std::vector<std::string>& args) {
  HL_TRY_ASSIGN(const pid_t pid, spawn_at(program.c_str(), program.string(), args));
  return Child(pid);
}

Result<Child> Child::spawn_self(const std::vector<std::string>& args) {
  HL_TRY_ASSIGN(const Path self, own_executable());
  // The link itself: still the running image even if the file was replaced since.
  HL_TRY_ASSIGN(const pid_t pid, spawn_at("/proc/self/exe", self.string(), args));
  return Child(pid);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), code_(std::exchange(other.code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    detach();
    pid_ = std::exchange(other.pid_, -1);
    code_ = std::exchange(other.code_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  detach();
}

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit) {
  if (code_) return code_;
  if (pid_ < 0) return Error::other("the child process was detached");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = exit_code(status);
      pid_ = -1;
      return code_;
    }
    if (r < 0 && errno != EINTR) return Error::os_from_errno("wait for child");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

void Child::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Result<bool> Child::stop(std::chrono::milliseconds limit) {
  if (code_) return true;
  if (pid_ <= 0) return Error::other("the child process was detached");
  if (::kill(pid_, SIGKILL) != 0) return Error::os_from_errno("stop child");
  HL_TRY_ASSIGN(const auto ended, wait_for(limit));
  return ended.has_value();
}

void Child::detach() {
  if (pid_ <= 0) return;
  {
    std::lock_guard lock(detached_mutex);
    detached.push_back(pid_);
  }
  pid_ = -1;
  reap_detached();
}

Status start_detached_self(const std::vector<std::string>& args) {
  HL_TRY_ASSIGN(const Path self, own_executable());
  HL_TRY_ASSIGN(const pid_t pid, spawn_at("/proc/self/exe", self.string(), args, true));
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status();
}

}  // namespace hl::os
