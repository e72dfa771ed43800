// The seats this seat may call and whose calls may ring here: the other seats
// of the accepted introductions and the paired contacts. Read afresh on every
// call from the contact stores; never fails. Blocking file access, any thread.
#pragma once

#include <string>
#include <vector>

namespace voice_call {

// Sorted in byte order, without duplicates; empty when the seat has no identifier.
std::vector<std::string> contacts();

}  // namespace voice_call
