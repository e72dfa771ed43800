// The release check's network side: one detached thread fetches the feed and hands back
// exactly one result; open() hands a release's https address to the desktop's opener.
// Neither blocks the caller.
#pragma once

#include <chrono>

#include "platform/runtime/channel.hpp"
#include "startup/update_release.hpp"

namespace update_network {

inline constexpr std::chrono::seconds CONNECT_LIMIT{5};
inline constexpr std::chrono::seconds REQUEST_LIMIT{15};

// Starts the check thread and returns at once; exactly one result arrives on the channel
// (a thread that cannot be created ends the program).
hl::rt::Receiver<update_release::Checked> start();

// True when the address (https only) was handed to the opener.
bool open(const update_release::Release& release);

}  // namespace update_network
