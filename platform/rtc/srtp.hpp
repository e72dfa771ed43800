// SRTP and SRTCP (libsrtp2) for the two DTLS-SRTP profiles: one session protects
// what we send, another unprotects what we receive. Both refuse a packet index they
// have seen: a sender never encrypts two packets under one index (with AES-CM that
// reuses the key stream, with AES-GCM the nonce). Not thread-safe: each session is
// used under its owner's lock or on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

struct SrtpKeys {
  std::vector<std::uint8_t> key;   // master key
  std::vector<std::uint8_t> salt;  // master salt
};

// Key and salt lengths of a profile (RFC 5764, RFC 7714).
std::size_t srtp_key_length(SrtpProfile profile);
std::size_t srtp_salt_length(SrtpProfile profile);
inline constexpr std::size_t kSrtpMaxTrailer = 16 + 4 + 128;

class SrtpSession {
 public:
  enum class Direction { Outbound, Inbound };
  static Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, const SrtpKeys& keys,
                                                     Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Why a packet was refused; the packet is then left as it was.
  enum class Outcome {
    Done,
    Repeated,  // an index already protected or received, or one too old for the window
    Forged,    // authentication failed
    Invalid,   // not a packet the session can handle (size, header, unknown stream)
  };
  // In place; the vector grows by the authentication trailer or shrinks by it.
  Outcome protect_rtp(std::vector<std::uint8_t>& packet);
  Outcome unprotect_rtp(std::vector<std::uint8_t>& packet);
  Outcome protect_rtcp(std::vector<std::uint8_t>& packet);
  Outcome unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  SrtpSession() = default;
  struct Context;
  Context* context_ = nullptr;
};

}  // namespace hl::rtc
