#include "platform/rtc/srtp.hpp"

#include <cstring>
#include <mutex>
#include <string>

#include <srtp2/srtp.h>

namespace hl::rtc {

struct SrtpSession::Context {
  srtp_t session = nullptr;
};

namespace {

Status init_library() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  if (status != srtp_err_status_ok) return Error::other("SRTP initialisation failed (" + std::to_string(status) + ")");
  return {};
}

Error failure(const char* what, srtp_err_status_t status) {
  return Error::other(std::string(what) + " failed (" + std::to_string(status) + ")");
}

using Op = srtp_err_status_t (*)(srtp_t, void*, int*);
using Outcome = SrtpSession::Outcome;

Outcome outcome(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_ok: return Outcome::Done;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old: return Outcome::Repeated;
    case srtp_err_status_auth_fail: return Outcome::Forged;
    default: return Outcome::Invalid;
  }
}

Outcome run(srtp_t session, std::vector<std::uint8_t>& packet, Op op, bool grows) {
  if (packet.empty() || packet.size() > 4096) return Outcome::Invalid;
  std::size_t size = packet.size();
  if (grows) packet.resize(size + kSrtpMaxTrailer);
  int len = static_cast<int>(size);
  const Outcome result = outcome(op(session, packet.data(), &len));
  packet.resize(result == Outcome::Done ? static_cast<std::size_t>(len) : size);
  return result;
}

}  // namespace

std::size_t srtp_key_length(SrtpProfile) { return 16; }
std::size_t srtp_salt_length(SrtpProfile profile) { return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, const SrtpKeys& keys,
                                                         Direction direction) {
  HL_TRY(init_library());
  if (keys.key.size() != srtp_key_length(profile) || keys.salt.size() != srtp_salt_length(profile))
    return Error::other("SRTP key material has the wrong length");
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  std::vector<std::uint8_t> master(keys.key);
  master.insert(master.end(), keys.salt.begin(), keys.salt.end());
  policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = 1024;
  // A second packet under a sent index is refused, never encrypted again.
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->context_ = new Context();
  auto status = srtp_create(&s->context_->session, &policy);
  std::fill(master.begin(), master.end(), 0);
  if (status != srtp_err_status_ok) return failure("SRTP session creation", status);
  return s;
}

SrtpSession::~SrtpSession() {
  if (context_) {
    if (context_->session) srtp_dealloc(context_->session);
    delete context_;
  }
}

Outcome SrtpSession::protect_rtp(std::vector<std::uint8_t>& packet) {
  return run(context_->session, packet, srtp_protect, true);
}
Outcome SrtpSession::unprotect_rtp(std::vector<std::uint8_t>& packet) {
  return run(context_->session, packet, srtp_unprotect, false);
}
Outcome SrtpSession::protect_rtcp(std::vector<std::uint8_t>& packet) {
  return run(context_->session, packet, srtp_protect_rtcp, true);
}
Outcome SrtpSession::unprotect_rtcp(std::vector<std::uint8_t>& packet) {
  return run(context_->session, packet, srtp_unprotect_rtcp, false);
}

}  // namespace hl::rtc
