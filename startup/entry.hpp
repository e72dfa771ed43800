// The process entry and the command-line dispatcher: checks the arguments,
// sequences the role's steps, prints their status lines and decides how the
// process ends. The dispatcher runs on the main thread; window roles run their
// message loops there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/runtime/task.hpp"

namespace entry {

// Codes raised by the dispatcher (errors of kind Other whose text is the code).
inline constexpr std::string_view ROLE_REQUIRED = "ROLE_REQUIRED";
inline constexpr std::string_view INTRODUCTION_FILE_REQUIRED = "INTRODUCTION_FILE_REQUIRED";
inline constexpr std::string_view INVITATION_FILE_REQUIRED = "INVITATION_FILE_REQUIRED";
inline constexpr std::string_view TOO_MANY_ARGUMENTS = "TOO_MANY_ARGUMENTS";

// How a run of the dispatcher ends: success, an error (an "Error: " line and
// exit code 1) or an explicit exit code (the invitation-file roles).
struct Outcome {
  hl::Status status;
  std::optional<int> exit_code;
};

// arguments: the process arguments without the program path.
hl::rt::Task<Outcome> dispatch(std::vector<std::string> arguments);

// The whole of main: guards the standard streams, builds the runtime, blocks on
// the dispatcher and returns the process exit code.
int run(int argc, char** argv);

}  // namespace entry
