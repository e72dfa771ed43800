// Drives a headless Chromium over its remote debugging pipe (fd 3 and 4, NUL-framed
// JSON), for interoperability tests. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result/result.hpp"

namespace rtc_test {

// Script for a page whose one peer connection is `window.pc`: adds to `window.hl` the
// signalling steps gathered(), offer(), answer(offer) and accept(answer), descriptions as
// JSON text, and connected(ms), the state reached within that time.
extern const char* const kSignallingScript;

class Chromium {
 public:
  struct Options {
    // Fake capture devices; without them the browser records and plays on the session's
    // sound server, on PULSE_SOURCE and PULSE_SINK when `environment` names them.
    bool fake_devices = true;
    std::map<std::string, std::string> environment;  // added to this process's
    // The page; capture needs a secure one (a file, not about:blank).
    std::string url = "about:blank";
  };

  // Starts the browser with a fresh profile and opens one page (blank unless told).
  static hl::Result<std::unique_ptr<Chromium>> start(std::chrono::milliseconds limit);
  static hl::Result<std::unique_ptr<Chromium>> start(std::chrono::milliseconds limit, const Options& options);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Evaluates a script expression in the page, awaiting a promise it returns;
  // the value as JSON, or the script's exception text as the error.
  hl::Result<nlohmann::json> evaluate(const std::string& expression, std::chrono::milliseconds limit);
  // The browser's own output, for failure messages.
  std::string log() const;
  // The browser process, the root of its helpers' tree.
  pid_t pid() const { return pid_; }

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
