// Runs a program of the build as a child process with captured output: the
// program's roles for the entry's and the integration tests, hearthline-signal
// for the server's.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace startup_test {

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit by itself in time
  std::string out;
  std::string err;
};

struct ProcessOptions {
  bool close_stdout = false;
  bool close_stderr = false;
  // Set (or, with nullopt, removed) in the child's environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::chrono::milliseconds limit{20000};
};

// Runs `binary` with these arguments, standard input on the null device; a
// child that outlives the limit is killed.
ProcessResult run_program(const std::string& binary, const std::vector<std::string>& arguments,
                          const ProcessOptions& options = {});
// The same for HEARTHLINE_BINARY.
ProcessResult run_hearthline(const std::vector<std::string>& arguments,
                             const ProcessOptions& options = {});

}  // namespace startup_test
