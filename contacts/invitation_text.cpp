#include "contacts/invitation_text.hpp"

#include "contacts/contact_files.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace invitation_text {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

// Trimmed of white space, leading byte order marks removed, trimmed again.
std::string_view surroundings_removed(std::string_view text) {
  text = hl::text::trim(text);
  while (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  return hl::text::trim(text);
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Strict UTF-16 (unpaired surrogates refused) to UTF-8.
hl::Result<std::string> from_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<std::uint8_t>(bytes[i]);
    const auto b = static_cast<std::uint8_t>(bytes[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(INVITATION_FILE_ENCODING);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return fail(INVITATION_FILE_ENCODING);
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return fail(INVITATION_FILE_ENCODING);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    hl::text::append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

hl::Result<std::string> file_text(std::string_view bytes) {
  if (bytes.size() >= 2) {
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    const auto second = static_cast<std::uint8_t>(bytes[1]);
    if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) {
      if (bytes.size() % 2 != 0) return fail(INVITATION_FILE_ENCODING);
      return from_utf16(bytes.substr(2), first == 0xFF);
    }
  }
  if (!hl::text::valid_utf8(bytes)) return fail(INVITATION_FILE_ENCODING);
  return std::string(bytes);
}

}  // namespace

hl::Result<std::string> encode(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > PAYLOAD_LIMIT) return fail(INVITATION_SIZE_INVALID);
  return std::string(PREFIX) + hl::crypto::base64_encode(payload);
}

hl::Result<Bytes> decode(std::string_view text) {
  if (text.size() > TEXT_LIMIT) return fail(INVITATION_TOO_LARGE);
  text = surroundings_removed(text);
  if (text.empty()) return fail(INVITATION_EMPTY);
  if (!text.starts_with(PREFIX)) return fail(NOT_AN_HEARTHLINE_INVITATION);
  std::string base64;
  base64.reserve(text.size() - PREFIX.size());
  for (char c : text.substr(PREFIX.size()))
    if (!ascii_space(c)) base64 += c;
  Bytes payload;
  if (!base64.empty()) {
    auto decoded = hl::crypto::base64_decode(base64);
    if (!decoded) return fail(INVITATION_ENCODING_INVALID);
    payload = std::move(*decoded);
  }
  if (payload.empty() || payload.size() > PAYLOAD_LIMIT) return fail(INVITATION_SIZE_INVALID);
  return payload;
}

hl::Result<std::string> read_file(const std::filesystem::path& path) {
  const auto bytes = contact_files::read(path, {.limit = FILE_LIMIT,
                                               .follow_links = false,
                                               .not_a_file = INVITATION_NOT_A_FILE,
                                               .too_large = INVITATION_TOO_LARGE});
  if (!bytes) return bytes.error();
  HL_TRY_ASSIGN(auto text, file_text(*bytes));
  HL_TRY(decode(text));
  return std::string(surroundings_removed(text));
}

}  // namespace invitation_text
