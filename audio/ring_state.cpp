#include "audio/ring_state.hpp"

namespace ring_state {

Change RingGate::update(const std::optional<std::string>& given) {
  std::optional<std::string> candidate = given;
  if (candidate && silenced && *candidate == *silenced) candidate.reset();
  if (!ringing) {
    if (!candidate) return Change::Unchanged;
    ringing = std::move(candidate);
    return Change::Start;
  }
  if (candidate && *candidate == *ringing) return Change::Unchanged;
  if (!candidate) {
    ringing.reset();
    return Change::Stop;
  }
  ringing = std::move(candidate);
  return Change::Start;
}

}  // namespace ring_state
