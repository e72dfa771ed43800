// Keeps the call view's missed-call history fresh and carries out the window's clear
// request. One asynchronous task on the call thread's runtime; it sends nothing unless
// the seat is ready, online and idle, and holds the view lock only for flag updates.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "calls/voice_call.hpp"
#include "platform/runtime/task.hpp"
#include "startup/voice_identity.hpp"

namespace missed_worker {

inline constexpr std::string_view kUnavailable = "Missed calls unavailable. Retrying automatically.";
inline constexpr std::string_view kClearNotConfirmed = "Clear history was not confirmed. Try again.";

inline constexpr std::chrono::milliseconds kTick{200};
inline constexpr std::chrono::seconds kRefreshAfterSuccess{15};
inline constexpr std::chrono::seconds kRetryAfterFailure{30};

// Never completes by itself; ends when its task is aborted.
hl::rt::Task<void> run(std::shared_ptr<const voice_identity::Identity> identity,
                       voice_call::ViewHandle view);

}  // namespace missed_worker
