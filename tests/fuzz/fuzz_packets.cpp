// Datagrams of a call's one ICE component: the demultiplexer, then the RTP and
// RTCP readers, SRTP and SRTCP unprotection under both profiles, and DTLS
// records fed to a server-side handshake. The input is a list of datagrams,
// each led by its length in two bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rtc/demux.hpp"
#include "platform/rtc/dtls.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/rtc/srtp.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using hl::rtc::SrtpProfile;

std::unique_ptr<hl::rtc::SrtpSession> inbound(SrtpProfile profile) {
  hl::rtc::SrtpKeys keys;
  keys.key.assign(hl::rtc::srtp_key_length(profile), 0x42);
  keys.salt.assign(hl::rtc::srtp_salt_length(profile), 0x24);
  auto session = hl::rtc::SrtpSession::create(profile, keys, hl::rtc::SrtpSession::Direction::Inbound);
  if (!session) fuzz::broken("srtp session");
  return std::move(*session);
}

void check_rtp(std::span<const std::uint8_t> packet) {
  auto header = hl::rtc::rtp::parse_rtp(packet);
  if (header && header->header_size + header->payload_size > packet.size()) fuzz::broken("rtp sizes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto certificate = [] {
    auto made = hl::rtc::Certificate::generate();
    if (!made) fuzz::broken("certificate");
    return *made;
  }();
  // Sessions keep replay state, so each input starts with fresh ones.
  auto cm = inbound(SrtpProfile::Aes128CmSha1_80);
  auto gcm = inbound(SrtpProfile::AeadAes128Gcm);
  std::unique_ptr<hl::rtc::DtlsTransport> dtls;

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
    std::span<const std::uint8_t> packet(data + at + 2, length);
    at += 2 + length;
    std::vector<std::uint8_t> copy(packet.begin(), packet.end());
    switch (hl::rtc::classify(packet)) {
      case hl::rtc::PacketKind::Rtp: {
        check_rtp(packet);
        auto second = copy;
        if (cm->unprotect_rtp(copy)) check_rtp(copy);
        if (gcm->unprotect_rtp(second)) check_rtp(second);
        break;
      }
      case hl::rtc::PacketKind::Rtcp: {
        (void)hl::rtc::rtp::parse_rtcp(packet);
        auto second = copy;
        if (cm->unprotect_rtcp(copy)) (void)hl::rtc::rtp::parse_rtcp(copy);
        if (gcm->unprotect_rtcp(second)) (void)hl::rtc::rtp::parse_rtcp(second);
        break;
      }
      case hl::rtc::PacketKind::Dtls: {
        if (!dtls) {
          auto made = hl::rtc::DtlsTransport::create(
              certificate, {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80},
              {[](std::span<const std::uint8_t>) {}, [](hl::rtc::DtlsTransport::State) {}});
          if (!made) fuzz::broken("dtls transport");
          dtls = std::move(*made);
          dtls->start(hl::rtc::DtlsTransport::Role::Server, hl::rtc::sdp::Fingerprint{});
        }
        dtls->incoming(packet);
        break;
      }
      case hl::rtc::PacketKind::Stun:
      case hl::rtc::PacketKind::Unknown:
        break;
    }
  }
  return 0;
}
