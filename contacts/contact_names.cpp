#include "contacts/contact_files.hpp"
#include "contacts/contact_names.hpp"

#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "platform/json/json.hpp"
#include "platform/os/files.hpp"
#include "platform/text/text.hpp"
#include "startup/local_settings.hpp"

namespace contact_names {

namespace {

hl::Error fail(std::string_view text) { return hl::Error::other(std::string(text)); }

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (hl::text::control_at(s, i)) return true;
  return false;
}

hl::Status write(const NameMap& names) {
  HL_TRY_ASSIGN(const auto file, path());
  hl::json::Value object = hl::json::Value::object();
  for (const auto& [seat, name] : names) object[seat] = name;
  return local_settings::write(file, hl::json::pretty(object));
}

}  // namespace

bool acceptable_name(std::string_view name) {
  if (!hl::text::valid_utf8(name) || hl::text::blank(name)) return false;
  return hl::text::char_count(name) <= NAME_LIMIT && !has_control_character(name);
}

hl::Result<std::filesystem::path> path() {
  auto data = hl::os::product_data_folder();
  if (!data) return fail(SETTINGS_DIRECTORY_UNAVAILABLE);
  return *data / "Voice" / "contact-names.json";
}

hl::Result<NameMap> local_names() {
  HL_TRY_ASSIGN(const auto file, path());
  HL_TRY_ASSIGN(const auto bytes, contact_files::read_store(file));
  if (!bytes) return NameMap{};
  HL_TRY_ASSIGN(const auto value, hl::json::parse(*bytes));
  if (!value.is_object()) return hl::Error::json("invalid type: expected a map of names at line 1 column 1");
  NameMap out;
  for (const auto& [seat, name] : value.items()) {
    if (!name.is_string()) return hl::Error::json("invalid type: expected a name for `" + seat + "`");
    out.emplace(seat, name.get<std::string>());
  }
  return out;
}

hl::Result<NameMap> load() {
  HL_TRY_ASSIGN(NameMap merged, pairing::names());
  HL_TRY_ASSIGN(const NameMap local, local_names());
  for (const auto& [seat, name] : local) merged[seat] = name;
  return merged;
}

std::string display(const NameMap& names, std::string_view seat_id) {
  const auto found = names.find(std::string(seat_id));
  if (found != names.end() && !hl::text::blank(found->second)) return found->second;
  return std::string(UNNAMED_CONTACT);
}

hl::Status set(std::string_view seat_id, std::string_view name) {
  HL_TRY_ASSIGN(const auto lock, pending_contacts::StoreLock::acquire());
  const std::string trimmed(hl::text::trim(name));
  if (!acceptable_name(trimmed)) return fail(ENTER_CONTACT_NAME);
  HL_TRY_ASSIGN(NameMap names, local_names());
  names[std::string(seat_id)] = trimmed;
  return write(names);
}

hl::Status set_if_absent(std::string_view seat_id, std::string_view name) {
  HL_TRY_ASSIGN(const auto lock, pending_contacts::StoreLock::acquire());
  HL_TRY_ASSIGN(NameMap names, local_names());
  if (names.contains(std::string(seat_id))) return {};
  names[std::string(seat_id)] = std::string(name);
  return write(names);
}

}  // namespace contact_names
