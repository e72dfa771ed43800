#include "server/signal_issuer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/json/json.hpp"
#include "server/signal_protocol.hpp"

namespace signal_issuer {

namespace {

std::string quoted(const std::string& text) { return hl::json::compact(hl::json::Value(text)); }

hl::Result<hl::crypto::Seed> read_seed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hl::Error::os_from_errno(path);
  hl::crypto::Seed seed{};
  std::uint8_t extra = 0;
  ssize_t n = ::read(fd, seed.data(), seed.size());
  ssize_t more = n == static_cast<ssize_t>(seed.size()) ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(seed.size()) || more != 0) {
    hl::crypto::wipe(seed);
    return hl::Error::other("Issuer key file is damaged: " + path);
  }
  return seed;
}

// Creates the seed file once; an existing file is never replaced.
hl::Status write_new_seed(const std::string& path, const hl::crypto::Seed& seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return hl::Error::os_from_errno(path);
  bool ok = ::write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return hl::Error::os(saved, path);
  }
  return {};
}

}  // namespace

Issuer::Issuer(hl::crypto::SigningKey key) : key_(std::move(key)) {
  auto public_key = key_.public_key();
  issuer_id_ = "hearthline-signal-" + hl::crypto::hex_lower(hl::crypto::sha256(public_key)).substr(0, 16);
}

hl::Result<std::unique_ptr<Issuer>> Issuer::load_or_create(const std::string& seed_path) {
  auto seed = read_seed(seed_path);
  if (!seed && seed.error().not_found()) {
    hl::crypto::Seed fresh{};
    HL_TRY(hl::crypto::random_bytes(fresh));
    auto written = write_new_seed(seed_path, fresh);
    hl::crypto::wipe(fresh);
    // Another process may have created it first; read whichever file won.
    if (!written && !written.error().already_exists()) return written.error();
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
