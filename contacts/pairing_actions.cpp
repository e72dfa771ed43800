#include "contacts/pairing_actions.hpp"

#include <cstdint>
#include <limits>
#include <thread>

#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "contacts/reply_members.hpp"
#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"

namespace pairing_actions {

namespace {

hl::Error fail(std::string_view text) { return hl::Error::other(std::string(text)); }

// Absent, not an integer, or above the signed range: 0.
std::int64_t expires_of(const hl::json::Value& reply) {
  const auto found = reply.is_object() ? reply.find("expires") : reply.end();
  if (found == reply.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto v = found->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

}  // namespace

hl::rt::Task<hl::Result<hl::json::Value>> perform(const voice_identity::Identity& identity, Action action) {
  const hl::json::Value body = {
      {"code", action.code}, {"name", action.name}, {"peer", action.peer}, {"preserve_pending", true}};
  HL_CO_TRY_ASSIGN(hl::json::Value reply, co_await identity.request(signal_routes::pair(action.action), body));
  const std::string& own = identity.installation_id();
  if (action.action == "accept") {
    HL_CO_TRY(pairing::sync(own, reply));
  } else if (action.action == "create") {
    HL_CO_TRY(pending_contacts::add(action.label, reply_members::text(reply, "code").value_or(""), expires_of(reply),
                                    reply_members::text(reply, "invitation_id").value_or("")));
  } else if (action.action == "status") {
    if (reply_members::is_true(reply, "accepted")) {
      // The cache must list the new contact before the row gives it its first name.
      HL_CO_TRY_ASSIGN(hl::json::Value poll,
                       co_await identity.request(std::string(signal_routes::POLL), hl::json::Value::object()));
      HL_CO_TRY(pairing::sync(own, poll));
    }
    HL_CO_TRY(pending_contacts::apply(action.code, reply));
  } else if (action.action == "revoke") {
    if (!reply_members::is_true(reply, "inactive") || !reply_members::is_boolean(reply, "accepted")) co_return fail(NOT_DELETED);
    if (reply_members::is_true(reply, "accepted")) {
      const auto contacts = reply.find("contacts");
      if (contacts == reply.end() || !contacts->is_array()) co_return fail(INCOMPLETE_RESPONSE);
      HL_CO_TRY(pairing::sync(own, reply));
      HL_CO_TRY(pending_contacts::apply(action.code, reply));
    }
    HL_CO_TRY(pending_contacts::forget_after_revoke(action.code, reply));
  }
  co_return reply;
}

Reply run(const Action& action) {
  Reply out{action.action, action.code, action.name, action.label, std::string()};
  auto outcome = [&]() -> hl::Result<hl::json::Value> {
    HL_TRY_ASSIGN(const auto identity, voice_identity::Identity::prepare());
    HL_TRY_ASSIGN(auto runtime, hl::rt::Runtime::create(1));
    hl::Result<hl::json::Value> result = hl::Error::other("pairing action did not finish");
    try {
      result = runtime->block_on(perform(identity, action));
    } catch (const std::exception& e) {
      result = hl::Error::other(e.what());
    }
    runtime->shutdown();
    return result;
  }();
  if (outcome) {
    out.result = std::move(*outcome);
  } else {
    out.result = pairing::message(outcome.error());
  }
  return out;
}

void start(Action action, hl::rt::UnboundedSender<Reply> replies) {
  std::thread([action = std::move(action), replies = std::move(replies)] { replies.send(run(action)); }).detach();
}

}  // namespace pairing_actions
