// The standard streams of a program that may start without them: SIGPIPE
// ignored, closed descriptors 0..2 reopened on the null device, and writes
// that never fail the caller (an absent or broken stream is skipped).
#pragma once

#include <string_view>

namespace hl::os {

// Call first thing in main.
void guard_standard_streams();

// Writes all of text (after flushing stdio's buffer of the same stream).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace hl::os
