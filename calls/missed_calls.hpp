// The record of one missed call as the server reports it and the window shows it, and
// the strict reader of the server's missed-call history. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace missed_calls {

struct Entry {
  std::string id;            // 1 to 64 bytes, no control characters
  std::string caller;        // seat identifier of a callable seat
  std::uint64_t created = 0;  // Unix seconds

  bool operator==(const Entry&) const = default;
};

inline constexpr std::string_view kInvalidHistory = "Invalid missed-call history response";
inline constexpr std::int64_t kRetentionSeconds = 86'400;
inline constexpr std::size_t kMaxListed = 100;
inline constexpr std::size_t kMaxIdBytes = 64;

struct History {
  std::vector<Entry> entries;  // newest first, equal times by id in byte order
  bool truncated = false;
};

// Reads a "/v2/missed" reply, keeping only calls from the given callable seats. Any flaw
// anywhere in the reply refuses all of it with kInvalidHistory.
hl::Result<History> parse(const hl::json::Value& reply, const std::vector<std::string>& callable);

// True exactly when the "/v2/missed/clear" reply's "cleared" is the boolean true.
bool clear_confirmed(const hl::json::Value& reply);

}  // namespace missed_calls
