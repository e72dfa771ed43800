#include "server/signal_envelope.hpp"

#include <array>
#include <set>

#include "server/signal_protocol.hpp"

namespace signal_envelope {

namespace {

namespace error = signal_protocol::error;
using hl::json::Node;

Refusal refuse(int status, std::string_view code) { return Refusal{status, std::string(code)}; }

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

const Node* member(const Node& object, std::string_view name) {
  for (const Node::Member& m : object.members())
    if (m.key == name) return &m.value;
  return nullptr;
}

// The payload must hold exactly the six envelope members, each once.
bool exact_members(const Node& payload) {
  static const std::set<std::string_view> names = {"body",  "installation_id", "nonce",
                                                   "route", "timestamp",       "version"};
  std::set<std::string_view> seen;
  for (const Node::Member& m : payload.members())
    if (!names.contains(m.key) || !seen.insert(m.key).second) return false;
  return seen.size() == names.size();
}

}  // namespace

bool valid_seat_id(std::string_view id) {
  if (id.empty() || id.size() > signal_protocol::SEAT_ID_MAX_BYTES) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::variant<Request, Refusal> check(std::string_view http_body, std::string_view key_header,
                                     std::string_view route, std::string_view signing_context,
                                     std::int64_t now) {
  auto outer = hl::json::parse(http_body);
  if (!outer) return refuse(400, error::INVALID_JSON);
  const hl::json::Value& posted = *outer;
  if (!posted.is_object() || !posted.contains("payload_b64") || !posted.contains("signature_b64") ||
      !posted["payload_b64"].is_string() || !posted["signature_b64"].is_string())
    return refuse(400, error::INVALID_REQUEST);

  Request request;
  if (key_header.empty()) return refuse(401, error::PUBLIC_KEY_MISSING);
  auto key_bytes = hl::crypto::base64_decode(key_header);
  if (!key_bytes || key_bytes->size() != request.key.size()) return refuse(401, error::PUBLIC_KEY_INVALID);
  std::copy(key_bytes->begin(), key_bytes->end(), request.key.begin());
  if (!hl::crypto::valid_public_key(request.key)) return refuse(401, error::PUBLIC_KEY_INVALID);
  request.key_b64 = std::string(key_header);

  auto payload = hl::crypto::base64_decode(posted["payload_b64"].get<std::string>());
  if (!payload || payload->empty()) return refuse(400, error::INVALID_PAYLOAD);
  auto signature_bytes = hl::crypto::base64_decode(posted["signature_b64"].get<std::string>());
  hl::crypto::Signature signature{};
  if (!signature_bytes || signature_bytes->size() != signature.size())
    return refuse(400, error::SIGNATURE_ENCODING);
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());

  hl::crypto::Bytes message(signing_context.begin(), signing_context.end());
  message.push_back(0);
  message.insert(message.end(), payload->begin(), payload->end());
  if (!hl::crypto::verify(request.key, message, signature)) return refuse(401, error::INVALID_SIGNATURE);

  std::string_view payload_text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto tree = hl::json::parse_tree(payload_text);
  if (!tree || tree->type() != Node::Type::Object || !exact_members(*tree))
    return refuse(400, error::INVALID_PAYLOAD);
  const Node& version = *member(*tree, "version");
  if (version.type() != Node::Type::Unsigned || version.unsigned_integer() != signal_protocol::ENVELOPE_VERSION)
    return refuse(400, error::UNSUPPORTED_VERSION);
  const Node& route_node = *member(*tree, "route");
  if (route_node.type() != Node::Type::String || route_node.string() != route)
    return refuse(400, error::ROUTE_MISMATCH);
  const Node& id = *member(*tree, "installation_id");
  if (id.type() != Node::Type::String || !valid_seat_id(id.string()))
    return refuse(400, error::INVALID_INSTALLATION_ID);
  const Node& nonce = *member(*tree, "nonce");
  if (nonce.type() != Node::Type::String || !valid_nonce(nonce.string()))
    return refuse(400, error::INVALID_NONCE);
  const Node& timestamp = *member(*tree, "timestamp");
  if (timestamp.type() == Node::Type::Unsigned) {
    if (timestamp.unsigned_integer() > static_cast<std::uint64_t>(INT64_MAX))
      return refuse(401, error::REQUEST_TIME);
    request.timestamp = static_cast<std::int64_t>(timestamp.unsigned_integer());
  } else if (timestamp.type() == Node::Type::Integer) {
    request.timestamp = timestamp.integer();
  } else {
    return refuse(400, error::INVALID_TIMESTAMP);
  }
  // Written so that no subtraction can overflow.
  if (request.timestamp < now - signal_protocol::REQUEST_WINDOW_SECONDS ||
      request.timestamp > now + signal_protocol::REQUEST_WINDOW_SECONDS)
    return refuse(401, error::REQUEST_TIME);
  const Node& body = *member(*tree, "body");
  if (body.type() != Node::Type::Object) return refuse(400, error::INVALID_BODY);

  request.installation_id = id.string();
  request.nonce = nonce.string();
  request.body = body.to_value();
  return request;
}

}  // namespace signal_envelope
