// SRTP and SRTCP (libsrtp2) for the two DTLS-SRTP profiles: one session protects
// what we send, another unprotects what we receive. Not thread-safe: each session
// is used under its owner's lock or on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/rtc/peer_connection.hpp"

namespace hl::rtc {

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

  // In place; the vector grows by the authentication trailer or shrinks by it.
  Status protect_rtp(std::vector<std::uint8_t>& packet);
  Status unprotect_rtp(std::vector<std::uint8_t>& packet);
  Status protect_rtcp(std::vector<std::uint8_t>& packet);
  Status unprotect_rtcp(std::vector<std::uint8_t>& packet);

 private:
  SrtpSession() = default;
  struct Context;
  Context* context_ = nullptr;
};

}  // namespace hl::rtc
