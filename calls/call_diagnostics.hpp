// A call's media counters and its diagnostics records (exit, counters, server result)
// under Voice/Diagnostics of the product data folder (folders 0700, files 0600). Writing
// is best effort: no error reaches the caller, and without a data folder nothing is
// written. Each record is replaced whole (temporary sibling, flush, rename), so a reader
// or a killed writer never leaves a partial one. Blocking file access. No audio is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace voice_call {

inline constexpr std::string_view BUILD_LABEL = "0.6.9.1 beta / Missed calls candidate 1";

struct Counts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t decoded_samples = 0;
  std::uint64_t nonzero_samples = 0;
  std::uint64_t concealed = 0;
  std::uint64_t duplicates_or_late = 0;
  std::uint64_t capture_expired = 0;
  std::uint64_t send_expired = 0;
  std::uint64_t send_cancelled = 0;
  std::uint64_t max_capture_age_ms = 0;
  std::uint64_t max_send_wait_ms = 0;

  bool operator==(const Counts&) const = default;
};

// The call's counters behind one mutex, shared between the session and its media tasks.
struct SharedCounts {
  std::mutex mutex;
  Counts counts;
};
using CountsHandle = std::shared_ptr<SharedCounts>;

// Exit kinds of the exit record.
inline constexpr std::string_view kExitLocalError = "local_error";
inline constexpr std::string_view kExitServerTerminal = "server_terminal";
inline constexpr std::string_view kExitHangup = "hangup_command";
inline constexpr std::string_view kExitQuit = "quit_command";

// Voice/Diagnostics of the product data folder; none when the environment names none.
std::optional<std::filesystem::path> diagnostics_directory();
// True when the call identifier can stand as one file name.
bool usable_call_id(std::string_view call_id);

void write_call_exit(std::string_view call_id, std::string_view exit_kind,
                     const std::optional<std::string>& error, std::string_view connection_state);
// The caller holds the counters' lock for the duration of the write.
void write_diagnostic(std::string_view call_id, const Counts& counts);
void write_call_result(std::string_view call_id, std::string_view state, std::string_view reason);

// Writes the counters record, taking the counters' lock, when it is released.
class Diagnostic {
 public:
  Diagnostic(std::string call_id, CountsHandle counts);
  Diagnostic(const Diagnostic&) = delete;
  Diagnostic& operator=(const Diagnostic&) = delete;
  ~Diagnostic();

  const std::string& call_id() const { return call_id_; }
  const CountsHandle& counts() const { return counts_; }

 private:
  std::string call_id_;
  CountsHandle counts_;
};

}  // namespace voice_call
