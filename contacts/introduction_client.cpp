#include "contacts/introduction_client.hpp"

#include <algorithm>

#include "contacts/contact_files.hpp"
#include "platform/qr/qr.hpp"
#include "platform/text/text.hpp"
#include "startup/settings.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"

namespace introduction_client {

namespace {

constexpr std::string_view LOCALAPPDATA_NOT_AVAILABLE = "LOCALAPPDATA_NOT_AVAILABLE";

hl::Error fail(std::string_view code) { return hl::Error::other(std::string(code)); }

bool filename_safe(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string svg_document(const hl::qr::Code& code) {
  const int n = code.size() + 8;
  std::string path;
  for (int y = 0; y < code.size(); ++y)
    for (int x = 0; x < code.size(); ++x)
      if (code.dark(x, y))
        path += "M" + std::to_string(x + 4) + "," + std::to_string(y + 4) + "h1v1h-1z";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(n) + " " +
         std::to_string(n) + "\" width=\"768\" height=\"768\" shape-rendering=\"crispEdges\">\n";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += "<path d=\"" + path + "\" fill=\"black\"/>\n";
  out += "</svg>\n";
  return out;
}

}  // namespace

std::string refusal_text(long status, std::string_view body) {
  const std::string text = hl::text::lossy_utf8(body);
  const std::string_view trimmed = hl::text::trim(text);
  std::string out = std::string(INTRODUCTION_HTTP_ERROR) + ":" + std::to_string(status) + ":";
  std::size_t characters = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t next = i + 1;
    while (next < trimmed.size() && (static_cast<unsigned char>(trimmed[next]) & 0xC0) == 0x80) ++next;
    if (++characters > REFUSAL_TEXT_LIMIT) break;
    if (hl::text::control_at(trimmed, i)) {
      hl::text::append_utf8(out, 0xFFFD);
    } else {
      out.append(trimmed.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

hl::Result<hl::crypto::PublicKey> introduction_public_key() {
  HL_TRY_ASSIGN(auto bytes, hl::crypto::base64_decode(settings::issuer_public_key()));
  hl::crypto::PublicKey key;
  if (bytes.size() != key.size()) return fail(INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

hl::Result<std::string> qr_svg(std::string_view text) {
  auto code = hl::qr::encode_text(text);
  if (!code) return fail(INTRODUCTION_QR_PAYLOAD_TOO_LARGE);
  return svg_document(*code);
}

hl::Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return contact_files::create_new(path, bytes);
}

hl::Result<PersistedIntroduction> persist_verified_introduction(
    std::string_view reply_text, kyr_introduction::KyrAuthorizedIntroduction introduction) {
  const std::string id = introduction.introduction.introduction_id;
  if (!filename_safe(id)) return fail(INTRODUCTION_ID_NOT_FILENAME_SAFE);
  auto data = contact_files::product_data_folder();
  if (!data) return fail(LOCALAPPDATA_NOT_AVAILABLE);
  // Drawn first, so that a text too long for a QR code leaves no file behind.
  HL_TRY_ASSIGN(const std::string svg, qr_svg(reply_text));
  const auto folder = *data / "Introductions" / "Outbound";
  HL_TRY(contact_files::create_folders(folder));
  PersistedIntroduction out{std::move(introduction), folder / (id + ".json"), folder / (id + ".svg")};
  HL_TRY(write_new_file(out.json_path, hl::crypto::as_bytes(reply_text)));
  HL_TRY(write_new_file(out.svg_path, hl::crypto::as_bytes(svg)));
  return out;
}

hl::rt::Task<hl::Result<PersistedIntroduction>> request_secure_introduction() {
  // The request is signed like every other, so the server knows which seat asks;
  // a first use creates the seat's identity.
  HL_CO_TRY_ASSIGN(const auto identity, voice_identity::Identity::prepare());
  HL_CO_TRY_ASSIGN(const auto reply, co_await identity.raw_request(std::string(signal_routes::INTRODUCTION_CREATE),
                                                                   hl::json::Value::object()));
  // The server's text is what is stored and later shown, copied and hashed by the other seat.
  const std::string text = hl::text::lossy_utf8(reply.body);
  if (reply.status < 200 || reply.status > 299) co_return fail(refusal_text(reply.status, text));
  HL_CO_TRY_ASSIGN(auto introduction, kyr_introduction::from_text(text));
  HL_CO_TRY_ASSIGN(const auto key, introduction_public_key());
  HL_CO_TRY_ASSIGN(const std::uint64_t now, contact_files::unix_now());
  if (auto failed = kyr_introduction::verify_kyr_authorized_introduction(introduction, identity.installation_id(),
                                                                         now, key))
    co_return fail(std::string(INTRODUCTION_VERIFY_FAILED) + ":" + kyr_introduction::text(*failed));
  co_return persist_verified_introduction(text, std::move(introduction));
}

}  // namespace introduction_client
