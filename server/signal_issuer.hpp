// The introduction issuer: its Ed25519 key, kept as a 32-byte seed file (0600)
// in the data folder and created on first start, and the signed introductions
// it gives a seat. Thread-safe after load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/crypto/crypto.hpp"
#include "platform/result/result.hpp"

namespace signal_issuer {

struct Statement {
  std::string introduction_id;
  std::string from_seat_id;
  std::uint64_t issued_at_unix = 0;
  std::uint64_t expires_at_unix = 0;
  std::string nonce;
  std::string issuer_id;  // set by Issuer::introduction
  std::string seat_entitlement_id;
};

class Issuer {
 public:
  // Reads the seed file, creating it when absent. A seed file of the wrong
  // size is an error that says what to do; it is never replaced.
  static hl::Result<std::unique_ptr<Issuer>> load_or_create(const std::string& seed_path);

  std::string public_key_b64() const;
  // Names this issuer in its introductions ("kyr_issuer_id").
  const std::string& issuer_id() const { return issuer_id_; }
  // The compact JSON text of the signed introduction.
  std::string introduction(const Statement& statement) const;

 private:
  explicit Issuer(hl::crypto::SigningKey key);
  hl::crypto::SigningKey key_;
  std::string issuer_id_;
};

// The bytes the issuer signs: the statement's members in their declared order,
// then the issuer and entitlement identifiers.
std::string canonical_payload(const Statement& statement);

}  // namespace signal_issuer
