// Typed looks at members of a server reply or a stored row, where a member of
// another type counts as absent. Pure.
#pragma once

#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace reply_members {

// The member when it is a text.
std::optional<std::string> text(const hl::json::Value& object, const char* member);
// The member is the boolean true.
bool is_true(const hl::json::Value& object, const char* member);
// The member is a boolean.
bool is_boolean(const hl::json::Value& object, const char* member);

}  // namespace reply_members
