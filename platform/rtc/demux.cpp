#include "platform/rtc/demux.hpp"

#include "platform/rtc/rtp.hpp"

namespace hl::rtc {

PacketKind classify(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return PacketKind::Unknown;
  std::uint8_t b = packet[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (packet.size() < 8) return PacketKind::Unknown;
    if (rtp::looks_like_rtcp(packet)) return PacketKind::Rtcp;
    return packet.size() < 12 ? PacketKind::Unknown : PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

}  // namespace hl::rtc
