#include "platform/crypto/crypto.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace hl::crypto {

namespace {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error invalid_symbol(std::size_t offset, unsigned char c) {
  return Error::other("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) +
                      ".");
}

}  // namespace

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SigningKey SigningKey::from_seed(const Seed& seed) {
  init();
  SigningKey key;
  PublicKey pk;
  crypto_sign_seed_keypair(pk.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_) {
  wipe(other.secret_);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    wipe(other.secret_);
  }
  return *this;
}

SigningKey::~SigningKey() {
  wipe(secret_);
}

PublicKey SigningKey::public_key() const {
  PublicKey pk;
  crypto_sign_ed25519_sk_to_pk(pk.data(), secret_.data());
  return pk;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  init();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool valid_public_key(const PublicKey& key) {
  init();
  // Canonical, on the curve, not of small order: a key no signature could verify under is refused.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  init();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

Digest sha256(std::span<const std::uint8_t> data) {
  init();
  Digest d;
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // Symbols first, so that a stray byte is reported where it stands.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=' && text.size() - symbols < 2) --symbols;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i < symbols ? symbol_value(c) < 0 : c != '=') return invalid_symbol(i, c);
  }
  const std::size_t padding = text.size() - symbols;
  if (symbols % 4 == 1) {
    return Error::other("Invalid input length: " + std::to_string(symbols));
  }
  if (text.size() % 4 != 0 || (padding > 0 && symbols % 4 == 0)) {
    return Error::other("Invalid padding");
  }
  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc =
        (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error::other("Invalid last symbol " +
                        std::to_string(static_cast<unsigned char>(text[symbols - 1])) +
                        ", offset " + std::to_string(symbols - 1) + ".");
  }
  return out;
}

Status random_bytes(std::span<std::uint8_t> out) {
  init();
  randombytes_buf(out.data(), out.size());
  return {};
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  init();
  randombytes_buf(b.data(), b.size());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  const std::string hex = hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

void wipe(void* data, std::size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

}  // namespace hl::crypto
