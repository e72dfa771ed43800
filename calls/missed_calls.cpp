#include "calls/missed_calls.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

namespace missed_calls {

namespace {

// A JSON integer (no fraction or exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> integer(const hl::json::Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

const hl::json::Value* member(const hl::json::Value& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The reader only hands over valid UTF-8, so lead bytes give each character's length.
bool usable_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (std::size_t i = 0; i < id.size();) {
    auto b = static_cast<unsigned char>(id[i]);
    char32_t c = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      c = b & 0x0F;
    } else {
      n = 4;
      c = b & 0x07;
    }
    if (i + n > id.size()) return false;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(id[i + k]) & 0x3F);
    if (control_character(c)) return false;
    i += n;
  }
  return true;
}

hl::Error invalid() { return hl::Error::other(std::string(kInvalidHistory)); }

}  // namespace

hl::Result<History> parse(const hl::json::Value& reply, const std::vector<std::string>& callable) {
  if (!reply.is_object()) return invalid();
  const auto* server_time_v = member(reply, "server_time");
  auto server_time = server_time_v ? integer(*server_time_v) : std::nullopt;
  if (!server_time || *server_time < kRetentionSeconds) return invalid();
  const auto* retention_v = member(reply, "retention_seconds");
  auto retention = retention_v ? integer(*retention_v) : std::nullopt;
  if (!retention || *retention != kRetentionSeconds) return invalid();
  const auto* missed = member(reply, "missed");
  if (!missed || !missed->is_array() || missed->size() > kMaxListed) return invalid();
  History out;
  if (const auto* truncated = member(reply, "truncated")) {
    if (!truncated->is_boolean()) return invalid();
    out.truncated = truncated->get<bool>();
  }

  const std::int64_t earliest = *server_time - kRetentionSeconds;
  std::unordered_set<std::string> kept_ids;
  for (const auto& element : *missed) {
    const auto* caller = element.is_object() ? member(element, "caller") : nullptr;
    if (!caller || !caller->is_string()) return invalid();
    const auto& caller_text = caller->get_ref<const std::string&>();
    if (std::find(callable.begin(), callable.end(), caller_text) == callable.end()) continue;
    const auto* id = member(element, "id");
    if (!id || !id->is_string() || !usable_id(id->get_ref<const std::string&>())) return invalid();
    const auto* created_v = member(element, "created");
    auto created = created_v ? integer(*created_v) : std::nullopt;
    if (!created || *created < earliest || *created > *server_time) return invalid();
    const auto& id_text = id->get_ref<const std::string&>();
    if (!kept_ids.insert(id_text).second) return invalid();
    out.entries.push_back(Entry{id_text, caller_text, static_cast<std::uint64_t>(*created)});
  }
  std::sort(out.entries.begin(), out.entries.end(), [](const Entry& a, const Entry& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.id < b.id;
  });
  return out;
}

bool clear_confirmed(const hl::json::Value& reply) {
  if (!reply.is_object()) return false;
  const auto* cleared = member(reply, "cleared");
  return cleared && cleared->is_boolean() && cleared->get<bool>();
}

}  // namespace missed_calls
