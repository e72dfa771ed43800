// Sorts every datagram of the one ICE component by its first bytes (RFC 7983)
// before any layer looks at it.
#pragma once

#include <cstdint>
#include <span>

namespace hl::rtc {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };

PacketKind classify(std::span<const std::uint8_t> packet);

}  // namespace hl::rtc
