#include "startup/update_release.hpp"

#include "platform/json/json.hpp"
#include "startup/settings.hpp"

namespace update_release {

namespace {

using hl::json::Value;

hl::Error error(std::string_view text) { return hl::Error::other(std::string(text)); }

const Value* member(const Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Value* object, const char* name) {
  if (!object) return nullptr;
  const Value* v = member(*object, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool lower_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

hl::Result<std::uint32_t> part(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return error(INVALID_VERSION);
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return error(INVALID_VERSION);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string available(std::string_view version) {
  return "Hearthline " + std::string(version) + " is available.";
}

hl::Result<Version> version(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return error(INVALID_VERSION);
  std::uint32_t numbers[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    HL_TRY_ASSIGN(numbers[i], part(parts[i]));
  }
  return Version{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string feed_address(std::string_view base) { return std::string(base) + std::string(FEED_NAME); }

std::string download_address(std::string_view base, std::string_view v, const Platform& platform) {
  return std::string(base) + std::string(platform.prefix) + std::string(v) + std::string(platform.suffix);
}

Checked parse(std::string_view body, std::string_view current) {
  return parse(body, current, settings::downloads_url());
}

Checked parse(std::string_view body, std::string_view current, std::string_view downloads_base,
              const Platform& platform) {
  if (body.size() > FEED_LIMIT) return error(TOO_LARGE);
  auto document = hl::json::parse(body);
  if (!document) return error(INVALID_INFORMATION);
  const Value& feed = *document;
  const Value* schema = member(feed, "schema");
  const std::string* channel = text_member(&feed, "channel");
  const bool schema_one = schema && schema->is_number_integer() && *schema == 1;
  if (!schema_one || !channel || *channel != "beta") return error(UNSUPPORTED);

  const Value* releases = member(feed, "releases");
  const Value* entry = releases ? member(*releases, std::string(platform.member).c_str()) : nullptr;
  const std::string* offered = text_member(entry, "version");
  if (!offered) return error(MISSING_VERSION);
  HL_TRY_ASSIGN(Version feed_version, version(*offered));
  const std::string* url = text_member(entry, "url");
  if (!url) return error(MISSING_ADDRESS);
  if (*url != download_address(downloads_base, *offered, platform)) return error(UNEXPECTED_ADDRESS);
  const std::string* sha256 = text_member(entry, "sha256");
  if (!sha256) return error(MISSING_CHECKSUM);
  if (!lower_hex(*sha256)) return error(INVALID_CHECKSUM);
  HL_TRY_ASSIGN(Version own, version(current));
  if (feed_version > own) return std::optional<Release>(Release{*offered, *url});
  return std::optional<Release>();
}

bool Notice::start(bool manual_check) {
  if (checking) return false;
  checking = true;
  manual = manual_check;
  release.reset();
  text = manual ? std::string(CHECKING) : std::string();
  return true;
}

void Notice::finish(const Checked& result) {
  checking = false;
  if (!result) {
    text = manual ? std::string(COULD_NOT_CHECK) : std::string();
  } else if (*result) {
    text = available((*result)->version);
    release = **result;
  } else {
    text = manual ? std::string(NO_NEWER) : std::string();
  }
}

void Notice::later() {
  release.reset();
  text.clear();
}

}  // namespace update_release
