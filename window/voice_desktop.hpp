// The calling window: the process entry runs it on the main thread with no argument,
// "--visual-review [main|audio|incoming]" or the "voice-ui" role. Blocks until the
// window has closed and the call thread has ended.
#pragma once

#include <string>
#include <vector>

#include "platform/result/result.hpp"

namespace voice_desktop {

struct Services;

// `arguments` are the command line after the program path.
hl::Status run(const std::vector<std::string>& arguments);
// The same with other seams (tests).
hl::Status run_with(const std::vector<std::string>& arguments, Services services);

}  // namespace voice_desktop
