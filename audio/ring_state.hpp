// The ringer's decision which call id rings. Pure; owned by the ringer thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ring_state {

enum class Change : std::uint8_t { Unchanged = 0, Start = 1, Stop = 2 };

struct RingGate {
  std::optional<std::string> ringing;   // the call id now ringing
  std::optional<std::string> silenced;  // the last call id silenced

  Change update(const std::optional<std::string>& candidate);
};

}  // namespace ring_state
