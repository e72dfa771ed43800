// Keeps the call view's missed-call history fresh and carries out the window's clear
// request. One asynchronous task on the call thread's runtime; it sends nothing unless
// the seat is ready, online and idle, and holds the view lock only for flag updates.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calls/voice_call.hpp"
#include "platform/runtime/task.hpp"
#include "startup/voice_identity.hpp"

namespace missed_worker {

inline constexpr std::string_view kUnavailable = "Missed calls unavailable. Retrying automatically.";
inline constexpr std::string_view kClearNotConfirmed = "Clear history was not confirmed. Try again.";

inline constexpr std::chrono::milliseconds kTick{200};
inline constexpr std::chrono::seconds kRefreshAfterSuccess{15};
inline constexpr std::chrono::seconds kRetryAfterFailure{30};

// What the poller reads the time, asks the server and learns the callable seats through;
// tests put their own in.
struct Seams {
  std::function<hl::rt::Clock::time_point()> now;
  std::function<hl::rt::Task<hl::Result<hl::json::Value>>(std::string route, hl::json::Value body)> request;
  std::function<std::vector<std::string>()> callable;
};
// The steady clock, the identity's signed requests and the contact stores.
Seams seams_of(std::shared_ptr<const voice_identity::Identity> identity);

// Never completes by itself; ends when its task is aborted.
hl::rt::Task<void> run(std::shared_ptr<const voice_identity::Identity> identity,
                       voice_call::ViewHandle view);
hl::rt::Task<void> run(Seams seams, voice_call::ViewHandle view);

}  // namespace missed_worker
