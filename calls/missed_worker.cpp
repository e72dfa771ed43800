#include "calls/missed_worker.hpp"

#include <optional>
#include <string>

#include "calls/callable_seats.hpp"
#include "calls/missed_calls.hpp"
#include "platform/runtime/time.hpp"
#include "startup/signal_routes.hpp"

namespace missed_worker {

namespace {

enum class Action { None, Fetch, Clear };

Action decide(voice_call::SharedView& shared, hl::rt::Clock::time_point now, hl::rt::Clock::time_point due) {
  std::lock_guard lock(shared.mutex);
  voice_call::View& v = shared.view;
  if (!v.ready || !v.online || v.busy || v.incoming) return Action::None;
  Action action = Action::None;
  if (v.clear_requested) {
    action = Action::Clear;
  } else if (now >= due) {
    action = Action::Fetch;
  }
  if (action != Action::None) {
    v.refreshing = true;
    v.clear_requested = false;
  }
  return action;
}

hl::rt::Task<hl::Result<missed_calls::History>> perform(const Seams& seams, Action action) {
  const bool clear = action == Action::Clear;
  auto reply = co_await seams.request(std::string(clear ? signal_routes::MISSED_CLEAR : signal_routes::MISSED),
                                      hl::json::Value::object());
  if (!reply) co_return hl::Error::other(std::string(kUnavailable));
  if (clear) {
    if (!missed_calls::clear_confirmed(*reply)) co_return hl::Error::other(std::string(kClearNotConfirmed));
    co_return missed_calls::History{};
  }
  co_return missed_calls::parse(*reply, seams.callable());
}

}  // namespace

Seams seams_of(std::shared_ptr<const voice_identity::Identity> identity) {
  return {hl::rt::Clock::now,
          [identity](std::string route, hl::json::Value body) {
            return identity->request(std::move(route), std::move(body));
          },
          voice_call::contacts};
}

hl::rt::Task<void> run(std::shared_ptr<const voice_identity::Identity> identity,
                       voice_call::ViewHandle view) {
  return run(seams_of(std::move(identity)), std::move(view));
}

hl::rt::Task<void> run(Seams seams, voice_call::ViewHandle view) {
  auto due = seams.now();
  for (;;) {
    const Action action = decide(*view, seams.now(), due);
    if (action != Action::None) {
      auto outcome = co_await perform(seams, action);
      const auto now = seams.now();
      std::lock_guard lock(view->mutex);
      voice_call::View& v = view->view;
      v.refreshing = false;
      if (outcome) {
        v.missed = std::move(outcome->entries);
        v.truncated = outcome->truncated;
        v.missed_error.clear();
        due = action == Action::Fetch ? now + kRefreshAfterSuccess : now;
      } else {
        v.missed_error = outcome.error().display();
        due = now + kRetryAfterFailure;
      }
    }
    co_await hl::rt::sleep(kTick);
  }
}

}  // namespace missed_worker
