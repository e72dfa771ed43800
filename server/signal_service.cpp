#include "server/signal_service.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <variant>

#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "server/signal_envelope.hpp"
#include "server/signal_protocol.hpp"
#include "startup/update_release.hpp"

namespace signal_service {

namespace {

namespace p = signal_protocol;
namespace error = signal_protocol::error;
using hl::json::Value;
using signal_store::Call;
using signal_store::Code;

constexpr std::string_view CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

Reply ok(const Value& value) { return Reply{200, hl::json::compact(value)}; }

std::string text_member(const Value& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool active_state(std::string_view state) {
  return state == p::RINGING || state == p::CONNECTING || state == p::CONNECTED_STATE;
}

// A description the program sends: {"sdp": text, "type": kind}.
std::optional<std::string> description(const Value& body, const char* name, std::string_view kind) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_object()) return std::nullopt;
  auto sdp = it->find("sdp");
  auto type = it->find("type");
  if (sdp == it->end() || !sdp->is_string() || type == it->end() || !type->is_string() ||
      type->get<std::string>() != kind)
    return std::nullopt;
  std::string text = hl::json::compact(*it);
  if (text.size() > p::MAX_DESCRIPTION_BYTES) return std::nullopt;
  return text;
}

Value call_json(const Call& c) {
  return Value{{"answer", c.answer ? Value(*c.answer) : Value(nullptr)},
               {"caller", c.caller},
               {"created", c.created},
               {"id", c.id},
               {"offer", c.offer},
               {"reason", c.reason},
               {"recipient", c.recipient},
               {"state", c.state},
               {"updated", c.updated}};
}

// The rule the program applies to contact names: 1 to 80 characters after
// trimming white space, no control characters.
bool valid_name(const std::string& name) {
  if (hl::text::blank(name) || hl::text::char_count(name) > p::NAME_MAX_CHARS) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Codes are compared without surrounding white space and without ASCII case.
std::string normalised_code(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() > 64) return {};
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

hl::Result<std::string> new_code() {
  std::array<std::uint8_t, 12> random{};
  HL_TRY(hl::crypto::random_bytes(random));
  std::string code;
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += CODE_ALPHABET[random[i] % CODE_ALPHABET.size()];  // 256 is a multiple of 32
  }
  return code;
}

bool expired(const Code& code, std::int64_t now) {
  return code.state == "revoked" || code.state == "replaced" ||
         (code.state == "pending" && code.expires <= now);
}

}  // namespace

Reply error_reply(int status, std::string_view code) {
  return Reply{status, hl::json::compact(Value{{"error", code}})};
}

Service::Service(std::unique_ptr<signal_store::Store> store, const signal_issuer::Issuer& issuer,
                 Config config)
    : store_(std::move(store)), issuer_(issuer), config_(std::move(config)) {}

bool Service::signed_route(std::string_view route) {
  return route == p::POLL || route == p::CALL || route == p::ANSWER || route == p::CONNECTED ||
         route == p::DECLINE || route == p::HANGUP || route == p::MISSED || route == p::MISSED_CLEAR ||
         route == p::INTRODUCTION_CREATE || route.starts_with(p::PAIR_PREFIX);
}

Reply Service::post(std::string_view route, std::string_view body, std::string_view key_header,
                    std::int64_t now) {
  if (!signed_route(route)) return error_reply(404, error::NOT_FOUND);
  auto checked = signal_envelope::check(body, key_header, route, config_.signing_context, now);
  if (auto* refusal = std::get_if<signal_envelope::Refusal>(&checked))
    return error_reply(refusal->status, refusal->code);
  auto& request = std::get<signal_envelope::Request>(checked);

  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(5))) return error_reply(503, error::BUSY);
  auto fail = [&](const hl::Error& e) {
    store_->rollback();
    swept_at_.reset();
    std::fprintf(stderr, "hearthline-signal: %s\n", e.display().c_str());
    return error_reply(500, error::INTERNAL);
  };
  if (auto begun = store_->begin(); !begun) return fail(begun.error());

  auto seat = store_->seat(request.installation_id);
  if (!seat) return fail(seat.error());
  if (!seat->has_value()) {
    signal_store::Seat fresh{request.installation_id, request.key_b64,
                             "entitlement-" + hl::crypto::uuid_v4(), now};
    if (auto added = store_->add_seat(fresh); !added) return fail(added.error());
  } else if ((*seat)->public_key_b64 != request.key_b64) {
    store_->rollback();
    return error_reply(409, error::KEY_ALREADY_BOUND);
  }
  auto fresh_nonce = store_->remember_nonce(request.installation_id, request.nonce, request.timestamp);
  if (!fresh_nonce) return fail(fresh_nonce.error());
  if (!*fresh_nonce) {
    store_->rollback();
    return error_reply(409, error::NONCE_REPLAYED);
  }
  auto reply = run(route, request.installation_id, request.body, now);
  if (!reply) return fail(reply.error());
  // Refusals are committed too: the nonce is spent and failed lookups count.
  if (auto committed = store_->commit(); !committed) return fail(committed.error());
  return *reply;
}

Reply Service::dispatch(std::string_view route, const std::string& seat, const Value& body,
                        std::int64_t now) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(5))) return error_reply(503, error::BUSY);
  if (auto begun = store_->begin(); !begun) return error_reply(500, error::INTERNAL);
  auto reply = run(route, seat, body, now);
  if (!reply || !store_->commit()) {
    store_->rollback();
    swept_at_.reset();
    return error_reply(500, error::INTERNAL);
  }
  return *reply;
}

Reply Service::feed() const {
  if (!config_.release) return error_reply(404, error::NO_RELEASE);
  const Release& r = *config_.release;
  Value releases = Value::object();
  for (const update_release::Platform& platform : update_release::PLATFORMS) {
    releases[std::string(platform.member)] = {
        {"sha256", r.sha256},
        {"url", update_release::download_address(r.downloads_base, r.version, platform)},
        {"version", r.version}};
  }
  return ok(Value{{"channel", "beta"}, {"releases", releases}, {"schema", 1}});
}

hl::Result<Reply> Service::run(std::string_view route, const std::string& seat, const Value& body,
                               std::int64_t now) {
  HL_TRY(sweep(now));
  if (!body.is_object()) return error_reply(400, error::INVALID_BODY);
  if (route == p::POLL) return poll(seat, now);
  if (route == p::CALL) return call(seat, body, now);
  if (route == p::ANSWER || route == p::CONNECTED || route == p::DECLINE || route == p::HANGUP)
    return change_call(route, seat, body, now);
  if (route == p::MISSED) return missed(seat, now);
  if (route == p::MISSED_CLEAR) return missed_clear(seat);
  if (route == p::INTRODUCTION_CREATE) return introduction(seat, now);
  if (route.starts_with(p::PAIR_PREFIX)) return pair(route.substr(p::PAIR_PREFIX.size()), seat, body, now);
  return error_reply(404, error::NOT_FOUND);
}

// Time-driven changes, applied before every request so that each reply sees them
// (once a second, as they depend on the second alone).
hl::Status Service::sweep(std::int64_t now) {
  if (swept_at_ == now) return {};
  HL_TRY_ASSIGN(auto unanswered, store_->ringing_before(now - p::RING_SECONDS));
  for (Call& c : unanswered) {
    c.state = p::EXPIRED;
    c.reason = "unanswered";
    c.updated = now;
    HL_TRY(store_->update_call(c));
    HL_TRY(store_->add_missed(c.recipient, {c.id, c.caller, c.created}));
  }
  HL_TRY(store_->forget_nonces_before(now - p::REQUEST_WINDOW_SECONDS - 60));
  HL_TRY(store_->forget_calls_ended_before(now - 3600));
  HL_TRY(store_->forget_missed_before(now - p::MISSED_RETENTION_SECONDS));
  HL_TRY(store_->forget_failed_lookups_before(now - 3600));
  swept_at_ = now;
  return {};
}

hl::Result<Value> Service::contacts_json(const std::string& seat) {
  HL_TRY_ASSIGN(auto contacts, store_->contacts_of(seat));
  Value list = Value::array();
  for (const auto& c : contacts)
    list.push_back(Value{{"invitation_ids", c.invitation_ids}, {"name", c.name}, {"peer", c.peer}});
  return list;
}

hl::Result<Reply> Service::poll(const std::string& seat, std::int64_t now) {
  HL_TRY_ASSIGN(auto calls, store_->calls_of(seat, now - p::ENDED_CALL_LISTED_SECONDS, p::CALLS_LISTED));
  Value list = Value::array();
  for (const Call& c : calls) list.push_back(call_json(c));
  HL_TRY_ASSIGN(Value contacts, contacts_json(seat));
  return ok(Value{{"calls", list}, {"contacts", contacts}, {"server_time", now}});
}

hl::Result<Reply> Service::call(const std::string& seat, const Value& body, std::int64_t now) {
  std::string recipient = text_member(body, "recipient");
  if (!signal_envelope::valid_seat_id(recipient) || recipient == seat)
    return error_reply(400, error::RECIPIENT);
  auto offer = description(body, "offer", "offer");
  if (!offer) return error_reply(400, error::OFFER);
  Call c{hl::crypto::uuid_v4(), seat, recipient, std::string(p::RINGING), "", *offer, std::nullopt, now, now};
  HL_TRY(store_->add_call(c));
  return ok(Value{{"call_id", c.id}, {"state", c.state}});
}

hl::Result<Reply> Service::change_call(std::string_view route, const std::string& seat, const Value& body,
                                       std::int64_t now) {
  auto id = body.find("call_id");
  if (id == body.end() || !id->is_string()) return error_reply(400, error::CALL_ID);
  HL_TRY_ASSIGN(auto found, store_->call(id->get<std::string>()));
  if (!found || (found->caller != seat && found->recipient != seat))
    return error_reply(404, error::CALL_NOT_FOUND);
  Call c = *found;
  bool by_caller = c.caller == seat;
  auto reply = [&] { return ok(Value{{"call_id", c.id}, {"state", c.state}}); };

  if (route == p::ANSWER) {
    if (by_caller) return error_reply(403, error::NOT_RECIPIENT);
    if (c.state != p::RINGING) return error_reply(409, error::CALL_STATE);
    auto answer = description(body, "answer", "answer");
    if (!answer) return error_reply(400, error::ANSWER);
    c.state = p::CONNECTING;
    c.answer = *answer;
  } else if (route == p::CONNECTED) {
    if (c.state != p::CONNECTING && c.state != p::CONNECTED_STATE) return error_reply(409, error::CALL_STATE);
    if (c.state == p::CONNECTED_STATE) return reply();
    c.state = p::CONNECTED_STATE;
  } else if (route == p::DECLINE) {
    if (by_caller) return error_reply(403, error::NOT_RECIPIENT);
    if (c.state != p::RINGING) return error_reply(409, error::CALL_STATE);
    c.state = p::DECLINED;
    c.reason = "declined";
  } else {  // hang-up: ends an active call; a call that already ended stays as it is
    if (!active_state(c.state)) return reply();
    if (c.state == p::RINGING && by_caller) {
      c.state = p::CANCELLED;
      c.reason = "caller_hung_up";
      HL_TRY(store_->add_missed(c.recipient, {c.id, c.caller, c.created}));
    } else if (c.state == p::RINGING) {
      c.state = p::DECLINED;
      c.reason = "recipient_hung_up";
    } else {
      c.state = p::ENDED;
      c.reason = by_caller ? "caller_hung_up" : "recipient_hung_up";
    }
  }
  c.updated = now;
  HL_TRY(store_->update_call(c));
  return reply();
}

hl::Result<Reply> Service::missed(const std::string& seat, std::int64_t now) {
  HL_TRY_ASSIGN(auto missed,
                // A clock that stepped back must not list calls "from the future":
                // the program refuses the whole history then.
                store_->missed_of(seat, now - p::MISSED_RETENTION_SECONDS, now, p::MISSED_LISTED + 1));
  bool truncated = missed.size() > p::MISSED_LISTED;
  if (truncated) missed.resize(p::MISSED_LISTED);
  Value list = Value::array();
  for (const auto& m : missed) list.push_back(Value{{"caller", m.caller}, {"created", m.created}, {"id", m.id}});
  return ok(Value{{"missed", list},
                  {"retention_seconds", p::MISSED_RETENTION_SECONDS},
                  {"server_time", now},
                  {"truncated", truncated}});
}

hl::Result<Reply> Service::missed_clear(const std::string& seat) {
  HL_TRY(store_->clear_missed(seat));
  return ok(Value{{"cleared", true}});
}

hl::Result<Reply> Service::pair(std::string_view action, const std::string& seat, const Value& body,
                                std::int64_t now) {
  if (action == "create") return pair_create(seat, body, now);
  if (action == "preview") return pair_lookup(false, seat, body, now);
  if (action == "accept") return pair_lookup(true, seat, body, now);
  if (action == "status") return pair_owned(false, seat, body, now);
  if (action == "revoke") return pair_owned(true, seat, body, now);
  return error_reply(404, error::NOT_FOUND);
}

hl::Result<Reply> Service::pair_create(const std::string& seat, const Value& body, std::int64_t now) {
  std::string name = text_member(body, "name");
  if (!valid_name(name)) return error_reply(400, error::PAIR_NAME);
  HL_TRY_ASSIGN(std::int64_t recent, store_->codes_created_since(seat, now - 3600 + 1));
  if (recent >= p::CODES_PER_HOUR) return error_reply(429, error::PAIR_RATE_LIMIT);
  HL_TRY_ASSIGN(std::int64_t contacts, store_->contact_count(seat));
  if (contacts >= p::CONTACT_LIMIT) return error_reply(409, error::PAIR_CONTACT_LIMIT);
  auto preserve = body.find("preserve_pending");
  if (preserve == body.end() || *preserve != Value(true)) HL_TRY(store_->replace_pending_codes(seat));

  Code code;
  for (int attempt = 0; attempt < 8 && code.code.empty(); ++attempt) {
    HL_TRY_ASSIGN(std::string candidate, new_code());
    HL_TRY_ASSIGN(auto existing, store_->code(candidate));
    if (!existing) code.code = candidate;
  }
  if (code.code.empty()) return hl::Error::other("No free pairing code");
  code.owner = seat;
  code.owner_name = name;
  code.invitation_id = "invitation-" + hl::crypto::uuid_v4();
  code.created = now;
  code.expires = now + p::CODE_VALID_SECONDS;
  code.state = "pending";
  HL_TRY(store_->add_code(code));
  HL_TRY_ASSIGN(Value list, contacts_json(seat));
  return ok(Value{{"code", code.code},
                  {"contacts", list},
                  {"expires", code.expires},
                  {"invitation_id", code.invitation_id},
                  {"name", name}});
}

hl::Result<Reply> Service::pair_lookup(bool accept, const std::string& seat, const Value& body,
                                       std::int64_t now) {
  HL_TRY_ASSIGN(std::int64_t failures, store_->failed_lookups_since(seat, now - 60));
  if (failures >= p::FAILED_LOOKUPS_PER_MINUTE) return error_reply(429, error::PAIR_RATE_LIMIT);
  std::string name = text_member(body, "name");
  if (!valid_name(name)) return error_reply(400, error::PAIR_NAME);
  std::string wanted = normalised_code(text_member(body, "code"));
  std::optional<Code> found;
  if (!wanted.empty()) {
    HL_TRY_ASSIGN(found, store_->code(wanted));
  }
  if (!found) {
    HL_TRY(store_->add_failed_lookup(seat, now));
    return error_reply(404, error::PAIR_CODE_INVALID);
  }
  Code code = *found;
  if (code.owner == seat) return error_reply(409, error::PAIR_SELF);
  if (code.state == "accepted") return error_reply(409, error::PAIR_CODE_USED);
  if (expired(code, now)) return error_reply(410, error::PAIR_CODE_EXPIRED);

  if (accept) {
    if (text_member(body, "peer") != code.owner) return error_reply(409, error::PAIR_CODE_INVALID);
    HL_TRY_ASSIGN(auto already, store_->contact(seat, code.owner));
    if (!already) {
      HL_TRY_ASSIGN(std::int64_t mine, store_->contact_count(seat));
      HL_TRY_ASSIGN(std::int64_t theirs, store_->contact_count(code.owner));
      if (mine >= p::CONTACT_LIMIT || theirs >= p::CONTACT_LIMIT)
        return error_reply(409, error::PAIR_CONTACT_LIMIT);
    }
    code.state = "accepted";
    code.accepted_by = seat;
    code.accepted_name = name;
    HL_TRY(store_->update_code(code));
    HL_TRY(store_->put_contact(code.owner, {seat, name, {code.invitation_id}}, now));
    HL_TRY(store_->put_contact(seat, {code.owner, code.owner_name, {}}, now));
  }
  HL_TRY_ASSIGN(Value list, contacts_json(seat));
  Value reply{{"code", code.code},
              {"contacts", list},
              {"expires", code.expires},
              {"name", code.owner_name},
              {"peer", code.owner}};
  if (accept) reply["accepted"] = true;
  return ok(reply);
}

hl::Result<Reply> Service::pair_owned(bool revoke, const std::string& seat, const Value& body,
                                      std::int64_t now) {
  std::string wanted = normalised_code(text_member(body, "code"));
  std::optional<Code> found;
  if (!wanted.empty()) {
    HL_TRY_ASSIGN(found, store_->code(wanted));
  }
  if (!found) return error_reply(404, error::PAIR_CODE_INVALID);
  Code code = *found;
  if (code.owner != seat) return error_reply(403, error::PAIR_NOT_OWNER);
  bool accepted = code.state == "accepted";
  if (revoke && code.state == "pending") {
    code.state = "revoked";
    HL_TRY(store_->update_code(code));
  }
  HL_TRY_ASSIGN(Value list, contacts_json(seat));
  Value reply{{"accepted", accepted}, {"code", code.code}, {"contacts", list},
              {"expires", code.expires}, {"invitation_id", code.invitation_id}};
  bool gone = expired(code, now);
  reply["expired"] = !accepted && gone;
  reply["inactive"] = revoke || accepted || gone;
  if (accepted) {
    reply["peer"] = code.accepted_by;
    reply["name"] = code.accepted_name;
  }
  return ok(reply);
}

hl::Result<Reply> Service::introduction(const std::string& seat, std::int64_t now) {
  HL_TRY_ASSIGN(auto known, store_->seat(seat));
  if (!known) return hl::Error::other("Introduction for an unknown seat");
  signal_issuer::Statement s;
  s.introduction_id = "intro-" + hl::crypto::uuid_v4();
  s.from_seat_id = seat;
  s.issued_at_unix = static_cast<std::uint64_t>(now);
  s.expires_at_unix = static_cast<std::uint64_t>(now + p::INTRODUCTION_VALID_SECONDS);
  s.nonce = hl::crypto::uuid_v4();
  s.seat_entitlement_id = known->entitlement_id;
  return Reply{200, issuer_.introduction(s)};
}

}  // namespace signal_service
