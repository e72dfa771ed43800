// Named locks between processes of the same user: a lock file per name, held
// with flock (close-on-exec). The lock files live in XDG_RUNTIME_DIR/Hearthline,
// else in the product data folder's "Locks". A process that ends frees its
// locks. Two holders in one process exclude each other as well (per handle,
// not re-entrant). Waits are bounded. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace hl::os {

class NamedLock {
 public:
  // Takes the lock when it is free; nullopt when another holder has it.
  static Result<std::optional<NamedLock>> try_acquire(std::string_view name);
  // Waits at most `limit` for the lock; nullopt when it stayed taken.
  static Result<std::optional<NamedLock>> acquire(std::string_view name,
                                                  std::chrono::milliseconds limit);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  const std::string& name() const { return name_; }

 private:
  NamedLock(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_ = -1;
};

}  // namespace hl::os
