// The pairing actions of the contacts window: each runs on a detached thread
// of its own with its own device identity and runtime, sends one signed
// request (a poll as well for an accepted status), applies the reply to the
// contact stores and hands back one reply record.
#pragma once

#include <string>
#include <variant>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/runtime/channel.hpp"
#include "startup/voice_identity.hpp"

namespace pairing_actions {

inline constexpr std::string_view NOT_DELETED = "Server update required: invitation was not deleted";
inline constexpr std::string_view INCOMPLETE_RESPONSE = "Incomplete server response; invitation retained";

struct Action {
  std::string action;  // "create", "preview", "accept", "status" or "revoke"
  std::string code;
  std::string name;
  std::string peer;
  std::string label;
};

struct Reply {
  std::string action;
  std::string code;
  std::string name;
  std::string label;
  // The reply of the action's request, or the sentence of the first failure.
  std::variant<hl::json::Value, std::string> result;
};

// The request and the store changes of one action, on the caller's runtime.
hl::rt::Task<hl::Result<hl::json::Value>> perform(const voice_identity::Identity& identity, Action action);

// The whole thread body: identity, runtime, perform; never fails, the failure
// is the reply's sentence.
Reply run(const Action& action);

// Starts run() on a detached thread; its reply goes to `replies` (dropped when
// the window has gone).
void start(Action action, hl::rt::UnboundedSender<Reply> replies);

}  // namespace pairing_actions
