// Child processes: the own executable (or another program) started with
// posix_spawn, standard streams on the null device, waited for with a time
// limit and reaped. A death by signal reads as exit code 128 + signal, which is
// never 0 and never within 20..32. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/files.hpp"
#include "platform/result/result.hpp"

namespace hl::os {

// The running executable (/proc/self/exe resolved).
Result<Path> own_executable();

class Child {
 public:
  // argv[0] is the program's path; `args` follow it.
  static Result<Child> spawn(const Path& program, const std::vector<std::string>& args);
  // The own executable with these arguments.
  static Result<Child> spawn_self(const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is left to run (see detach()).
  ~Child();

  // -1 once reaped or detached.
  pid_t pid() const { return pid_; }
  // The exit code once the child has ended, nullopt when it still runs after `limit`.
  Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Sends SIGKILL to a child that still runs.
  void kill();
  // Ends the child (SIGKILL) and waits at most `limit` for it: true once it
  // has ended and is reaped, false when it still runs (it stays this child's).
  Result<bool> stop(std::chrono::milliseconds limit);
  // Leaves the child to run; once it has ended, the next start, wait or detach
  // of any child reaps it.
  void detach();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Starts the own executable with these arguments and never waits for it: a
// thread of this process reaps it when it ends, so no zombie is left. It runs in
// a session of its own, so the end of this one's terminal does not end it.
Status start_detached_self(const std::vector<std::string>& args);

}  // namespace hl::os
