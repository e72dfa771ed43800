#include "platform/rtc/rtp.hpp"

#include <algorithm>
#include <cmath>

namespace hl::rtc::rtp {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203;

void put_block(Bytes& b, const ReportBlock& r) {
  put32(b, r.ssrc);
  std::uint32_t lost = static_cast<std::uint32_t>(r.cumulative_lost) & 0xffffff;
  put32(b, std::uint32_t(r.fraction_lost) << 24 | lost);
  put32(b, r.highest_sequence);
  put32(b, r.jitter);
  put32(b, r.last_sr);
  put32(b, r.delay_since_last_sr);
}

}  // namespace

Bytes build_rtp(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc,
                std::span<const std::uint8_t> payload) {
  Bytes b;
  b.reserve(kFixedHeader + payload.size());
  b.push_back(0x80);  // version 2
  b.push_back(payload_type & 0x7f);
  put16(b, sequence);
  put32(b, timestamp);
  put32(b, ssrc);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::optional<Header> parse_rtp(std::span<const std::uint8_t> p) {
  if (p.size() < 12 || p.size() > kMaxPacket || (p[0] >> 6) != 2) return std::nullopt;
  Header h;
  h.payload_type = p[1] & 0x7f;
  if (h.payload_type >= 64 && h.payload_type <= 95) return std::nullopt;
  h.marker = (p[1] & 0x80) != 0;
  h.sequence = be16(&p[2]);
  h.timestamp = be32(&p[4]);
  h.ssrc = be32(&p[8]);
  std::size_t size = 12 + 4 * std::size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (size + 4 > p.size()) return std::nullopt;
    size += 4 + 4 * std::size_t(be16(&p[size + 2]));
  }
  if (size > p.size()) return std::nullopt;
  std::size_t padding = 0;
  if (p[0] & 0x20) {
    padding = p.back();
    if (padding == 0 || size + padding > p.size()) return std::nullopt;
  }
  h.header_size = size;
  h.payload_size = p.size() - size - padding;
  return h;
}

bool looks_like_rtcp(std::span<const std::uint8_t> p) { return p.size() >= 2 && p[1] >= 192 && p[1] <= 223; }

std::optional<Rtcp> parse_rtcp(std::span<const std::uint8_t> p) {
  if (p.size() < 8 || p.size() > kMaxPacket) return std::nullopt;
  Rtcp out;
  std::size_t at = 0;
  bool first = true;
  while (at < p.size()) {
    if (p.size() - at < 4 || (p[at] >> 6) != 2) return std::nullopt;
    std::size_t length = (std::size_t(be16(&p[at + 2])) + 1) * 4;
    if (length > p.size() - at) return std::nullopt;
    bool padded = (p[at] & 0x20) != 0;
    if (padded && at + length != p.size()) return std::nullopt;
    std::uint8_t type = p[at + 1];
    std::size_t count = p[at] & 0x1f;
    const std::uint8_t* body = &p[at + 4];
    std::size_t body_size = length - 4;
    if (padded) {
      std::size_t pad = p[at + length - 1];
      if (pad == 0 || pad > body_size) return std::nullopt;
      body_size -= pad;
    }
    if (first && type != kSr && type != kRr) return std::nullopt;
    if (type == kSr || type == kRr) {
      std::size_t fixed = type == kSr ? 24 : 4;
      if (body_size < fixed + 24 * count) return std::nullopt;
      if (first) {
        out.sender_ssrc = be32(body);
        if (type == kSr)
          out.sender_info = SenderInfo{std::uint64_t(be32(body + 4)) << 32 | be32(body + 8), be32(body + 12),
                                       be32(body + 16), be32(body + 20)};
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* b = body + fixed + 24 * i;
        ReportBlock r;
        r.ssrc = be32(b);
        r.fraction_lost = b[4];
        std::uint32_t lost = be32(b + 4) & 0xffffff;
        r.cumulative_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xff000000u) : std::int32_t(lost);
        r.highest_sequence = be32(b + 8);
        r.jitter = be32(b + 12);
        r.last_sr = be32(b + 16);
        r.delay_since_last_sr = be32(b + 20);
        if (out.reports.size() < 31) out.reports.push_back(r);
      }
    } else if (type == kBye) {
      out.bye = true;
    }
    first = false;
    at += length;
  }
  return out;
}

std::uint64_t ntp_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) ns = 0;
  std::uint64_t seconds = static_cast<std::uint64_t>(ns / 1000000000) + 2208988800ull;
  std::uint64_t fraction = (static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return seconds << 32 | fraction;
}

void SendStats::on_sent(const Header& header, Clock::time_point now) {
  ++packets;
  octets += static_cast<std::uint32_t>(header.payload_size);
  last_timestamp = header.timestamp;
  last_sent = now;
  sent_since_report = true;
}

void ReceiveStats::on_packet(const Header& h, Clock::time_point arrival) {
  if (!started) {
    started = true;
    ssrc = h.ssrc;
    base_seq = h.sequence;
    max_seq = h.sequence;
    cycles = 0;
    received = 0;
    expected_prior = received_prior = 0;
    have_transit = false;
  } else {
    std::uint16_t delta = static_cast<std::uint16_t>(h.sequence - max_seq);
    if (delta < 3000) {
      if (h.sequence < max_seq) cycles += 65536;
      max_seq = h.sequence;
    } else if (delta <= 65536 - 100) {
      // A jump this large means the sender restarted its sequence.
      base_seq = h.sequence;
      max_seq = h.sequence;
      cycles = 0;
      received = 0;
      expected_prior = received_prior = 0;
    }
  }
  ssrc = h.ssrc;
  ++received;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count();
  std::int64_t arrival_units = static_cast<std::int64_t>(static_cast<double>(ns) * clock_rate / 1e9);
  std::int64_t transit = arrival_units - static_cast<std::int64_t>(h.timestamp);
  if (have_transit) {
    double d = std::fabs(static_cast<double>(transit - last_transit));
    jitter += (d - jitter) / 16.0;
  }
  last_transit = transit;
  have_transit = true;
}

void ReceiveStats::on_sender_report(std::uint64_t ntp, Clock::time_point arrival) {
  last_sr = static_cast<std::uint32_t>(ntp >> 16);
  last_sr_at = arrival;
}

ReportBlock ReceiveStats::report(Clock::time_point now) {
  ReportBlock r;
  r.ssrc = ssrc;
  std::uint32_t extended_max = cycles + max_seq;
  std::uint32_t expected = extended_max - base_seq + 1;
  std::int64_t lost = std::int64_t(expected) - std::int64_t(received);
  r.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
  std::uint32_t expected_interval = expected - expected_prior;
  std::uint32_t received_interval = received - received_prior;
  expected_prior = expected;
  received_prior = received;
  std::int64_t lost_interval = std::int64_t(expected_interval) - std::int64_t(received_interval);
  r.fraction_lost = (expected_interval == 0 || lost_interval <= 0)
                        ? 0
                        : static_cast<std::uint8_t>(std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
  r.highest_sequence = extended_max;
  r.jitter = static_cast<std::uint32_t>(jitter);
  r.last_sr = last_sr;
  if (last_sr != 0) {
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_at).count();
    r.delay_since_last_sr = static_cast<std::uint32_t>(std::max<std::int64_t>(0, delay) * 65536 / 1000000);
  }
  return r;
}

Bytes build_report(SendStats& send, ReceiveStats* receive, const std::string& cname, Clock::time_point now,
                   std::uint64_t ntp) {
  Bytes b;
  bool blocks = receive && receive->started;
  bool sr = send.sent_since_report;
  b.push_back(static_cast<std::uint8_t>(0x80 | (blocks ? 1 : 0)));
  b.push_back(sr ? kSr : kRr);
  put16(b, 0);
  put32(b, send.ssrc);
  if (sr) {
    put32(b, static_cast<std::uint32_t>(ntp >> 32));
    put32(b, static_cast<std::uint32_t>(ntp));
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - send.last_sent).count();
    std::uint32_t ts = send.last_timestamp +
                       static_cast<std::uint32_t>(std::max<std::int64_t>(0, elapsed) * send.clock_rate / 1000000);
    put32(b, ts);
    put32(b, send.packets);
    put32(b, send.octets);
  }
  if (blocks) put_block(b, receive->report(now));
  set16(b, 2, static_cast<std::uint16_t>(b.size() / 4 - 1));
  send.sent_since_report = false;

  std::size_t start = b.size();
  std::string name = cname.substr(0, 255);
  b.push_back(0x81);
  b.push_back(kSdes);
  put16(b, 0);
  put32(b, send.ssrc);
  b.push_back(1);
  b.push_back(static_cast<std::uint8_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  while ((b.size() - start) % 4) b.push_back(0);
  set16(b, start + 2, static_cast<std::uint16_t>((b.size() - start) / 4 - 1));
  return b;
}

}  // namespace hl::rtc::rtp
