// RTP and RTCP packets (RFC 3550, RFC 5761): header writing and validation, the
// statistics of one sent and one received stream, and the compound sender/receiver
// reports built from them. Pure functions and plain state: callers guard it themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hl::rtc::rtp {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxPacket = 1500;
inline constexpr std::size_t kFixedHeader = 12;
// Opus, the one codec a call carries.
inline constexpr std::uint8_t kOpusPayloadType = 111;
// The SSRC that both sides of a call send with.
inline constexpr std::uint32_t kCallSsrc = 0x13572468;

struct Header {
  std::uint8_t payload_type = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::size_t header_size = 0;   // fixed header, CSRCs and extension
  std::size_t payload_size = 0;  // without padding
};

// Version 2, no padding, extension or CSRC, marker 0: the fixed header, then the payload.
Bytes build_rtp(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                std::span<const std::uint8_t> payload);

// A valid RTP packet: version 2, CSRC list, extension and padding within the packet,
// payload type outside the RTCP range 64-95 (RFC 5761).
std::optional<Header> parse_rtp(std::span<const std::uint8_t> packet);
// True for a packet whose second byte marks RTCP (payload types 192-223).
bool looks_like_rtcp(std::span<const std::uint8_t> packet);

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
};

struct SenderInfo {
  std::uint64_t ntp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
};

// What a compound RTCP packet said.
struct Rtcp {
  std::uint32_t sender_ssrc = 0;
  std::optional<SenderInfo> sender_info;
  std::vector<ReportBlock> reports;
  bool bye = false;
};

// A valid compound packet (every part's length within the packet, version 2,
// the first part a report); nullopt otherwise.
std::optional<Rtcp> parse_rtcp(std::span<const std::uint8_t> packet);

// NTP time (RFC 5905 format) of a system-clock instant.
std::uint64_t ntp_now();

// Counts of the stream we send.
struct SendStats {
  std::uint32_t ssrc = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
  std::uint32_t last_timestamp = 0;
  Clock::time_point last_sent{};
  bool sent_since_report = false;
  std::uint32_t clock_rate = 48000;

  void on_sent(const Header& header, Clock::time_point now);
};

// RFC 3550 appendix A: sequence tracking, loss and interarrival jitter of the stream we receive.
struct ReceiveStats {
  bool started = false;
  std::uint32_t ssrc = 0;
  std::uint32_t clock_rate = 48000;
  std::uint16_t max_seq = 0;
  std::uint32_t cycles = 0;
  std::uint32_t base_seq = 0;
  std::uint32_t received = 0;
  std::uint32_t expected_prior = 0, received_prior = 0;
  double jitter = 0;
  std::int64_t last_transit = 0;
  bool have_transit = false;
  std::uint32_t last_sr = 0;  // middle 32 bits of the last SR's NTP time
  Clock::time_point last_sr_at{};

  void on_packet(const Header& header, Clock::time_point arrival);
  void on_sender_report(std::uint64_t ntp, Clock::time_point arrival);
  // A report block for this interval; updates the prior counts.
  ReportBlock report(Clock::time_point now);
};

// A compound packet: SR (when we sent since the last report) or RR, with a report
// block when we received, then SDES with the CNAME.
Bytes build_report(SendStats& send, ReceiveStats* receive, const std::string& cname, Clock::time_point now,
                   std::uint64_t ntp);

}  // namespace hl::rtc::rtp
