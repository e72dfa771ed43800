#include "server/signal_issuer.hpp"

#include <algorithm>

#include "platform/json/json.hpp"
#include "platform/os/files.hpp"
#include "server/signal_protocol.hpp"

namespace signal_issuer {

namespace {

std::string quoted(const std::string& text) { return hl::json::compact(hl::json::Value(text)); }

hl::Error damaged(const std::string& path, std::size_t size) {
  return hl::Error::other(
      "Issuer key file is damaged (" + std::to_string(size) + " bytes, expected 32): " + path +
      ". Restore it from a backup of the data folder. Only if there is none, move it aside to create a "
      "new issuer key: introductions issued with the old key will no longer verify, and every client "
      "needs the new HEARTHLINE_ISSUER_PUBLIC_KEY.");
}

hl::Result<hl::crypto::Seed> read_seed(const std::string& path) {
  HL_TRY_ASSIGN(std::string bytes, hl::os::read_file(path));
  hl::crypto::Seed seed{};
  if (bytes.size() != seed.size()) {
    hl::crypto::wipe(bytes.data(), bytes.size());
    return damaged(path, bytes.size());
  }
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  hl::crypto::wipe(bytes.data(), bytes.size());
  return seed;
}

}  // namespace

Issuer::Issuer(hl::crypto::SigningKey key) : key_(std::move(key)) {
  auto public_key = key_.public_key();
  issuer_id_ = "hearthline-signal-" + hl::crypto::hex_lower(hl::crypto::sha256(public_key)).substr(0, 16);
}

hl::Result<std::unique_ptr<Issuer>> Issuer::load_or_create(const std::string& seed_path) {
  auto seed = read_seed(seed_path);
  if (!seed && seed.error().not_found()) {
    // Published whole (temporary sibling, flush, link): a start killed half-way
    // leaves no seed file at all, never an empty or short one.
    hl::crypto::Seed fresh{};
    HL_TRY(hl::crypto::random_bytes(fresh));
    auto written = hl::os::create_once(
        seed_path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    hl::crypto::wipe(fresh);
    if (!written) return written.error();
    // Another process may have created it first; read whichever file won.
    seed = read_seed(seed_path);
  }
  if (!seed) return seed.error();
  auto key = hl::crypto::SigningKey::from_seed(*seed);
  hl::crypto::wipe(*seed);
  return std::unique_ptr<Issuer>(new Issuer(std::move(key)));
}

std::string Issuer::public_key_b64() const { return hl::crypto::base64_encode(key_.public_key()); }

std::string canonical_payload(const Statement& s) {
  std::string out = "{\"introduction\":{";
  out += "\"schema\":" + quoted(std::string(signal_protocol::INTRODUCTION_SCHEMA));
  out += ",\"introduction_id\":" + quoted(s.introduction_id);
  out += ",\"from_seat_id\":" + quoted(s.from_seat_id);
  out += ",\"purpose\":" + quoted(std::string(signal_protocol::INTRODUCTION_PURPOSE));
  out += ",\"issued_at_unix\":" + std::to_string(s.issued_at_unix);
  out += ",\"expires_at_unix\":" + std::to_string(s.expires_at_unix);
  out += ",\"nonce\":" + quoted(s.nonce);
  out += "},\"kyr_issuer_id\":" + quoted(s.issuer_id);
  out += ",\"seat_entitlement_id\":" + quoted(s.seat_entitlement_id);
  out += "}";
  return out;
}

std::string Issuer::introduction(const Statement& statement) const {
  Statement s = statement;
  s.issuer_id = issuer_id_;
  auto signature = key_.sign(hl::crypto::as_bytes(canonical_payload(s)));
  hl::json::Value record = {
      {"introduction",
       {{"schema", signal_protocol::INTRODUCTION_SCHEMA},
        {"introduction_id", s.introduction_id},
        {"from_seat_id", s.from_seat_id},
        {"purpose", signal_protocol::INTRODUCTION_PURPOSE},
        {"issued_at_unix", s.issued_at_unix},
        {"expires_at_unix", s.expires_at_unix},
        {"nonce", s.nonce}}},
      {"kyr_issuer_id", s.issuer_id},
      {"seat_entitlement_id", s.seat_entitlement_id},
      {"signature_b64", hl::crypto::base64_encode(signature)}};
  return hl::json::compact(record);
}

}  // namespace signal_issuer
