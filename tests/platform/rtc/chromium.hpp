// Drives a headless Chromium over its remote debugging pipe (fd 3 and 4, NUL-framed
// JSON), for interoperability tests. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result/result.hpp"

namespace rtc_test {

class Chromium {
 public:
  // Starts the browser with a fresh profile and opens one blank page.
  static hl::Result<std::unique_ptr<Chromium>> start(std::chrono::milliseconds limit);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Evaluates a script expression in the page, awaiting a promise it returns;
  // the value as JSON, or the script's exception text as the error.
  hl::Result<nlohmann::json> evaluate(const std::string& expression, std::chrono::milliseconds limit);
  // The browser's own output, for failure messages.
  std::string log() const;

 private:
  Chromium() = default;
  hl::Result<nlohmann::json> call(const std::string& method, nlohmann::json params, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string pending_;
  std::string dir_;
};

}  // namespace rtc_test
