#include "contacts/reply_members.hpp"

namespace reply_members {

namespace {
const hl::json::Value* find(const hl::json::Value& object, const char* member) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(member);
  return found == object.end() ? nullptr : &*found;
}
}  // namespace

std::optional<std::string> text(const hl::json::Value& object, const char* member) {
  const auto* value = find(object, member);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool is_true(const hl::json::Value& object, const char* member) {
  const auto* value = find(object, member);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool is_boolean(const hl::json::Value& object, const char* member) {
  const auto* value = find(object, member);
  return value != nullptr && value->is_boolean();
}

}  // namespace reply_members
