#include "calls/callable_seats.hpp"

namespace voice_call {

// Not built yet: no seat is callable until the contact stores are read.
std::vector<std::string> contacts() { return {}; }

}  // namespace voice_call
