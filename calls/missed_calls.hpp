// The record of one missed call as the server reports it and the window shows it.
#pragma once

#include <cstdint>
#include <string>

namespace missed_calls {

struct Entry {
  std::string id;            // 1 to 64 bytes, no control characters
  std::string caller;        // seat identifier of a callable seat
  std::uint64_t created = 0;  // Unix seconds

  bool operator==(const Entry&) const = default;
};

}  // namespace missed_calls
