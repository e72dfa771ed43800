// RTP and RTCP parsing, the demultiplexer, and the statistics behind the reports.
#include <gtest/gtest.h>

#include "platform/rtc/demux.hpp"
#include "platform/rtc/rtp.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"

namespace {

namespace rtc = hl::rtc;
namespace rtp = hl::rtc::rtp;
using rtc_test::rtp_packet;
using Bytes = std::vector<std::uint8_t>;

TEST(Rtp, HeaderValidation) {
  auto plain = rtp_packet(7, 960, 0x13572468, 10);
  auto h = rtp::parse_rtp(plain);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload_type, 111);
  EXPECT_EQ(h->sequence, 7);
  EXPECT_EQ(h->timestamp, 960u);
  EXPECT_EQ(h->ssrc, 0x13572468u);
  EXPECT_EQ(h->header_size, 12u);
  EXPECT_EQ(h->payload_size, 10u);

  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes p = plain;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
    std::size_t payload;
  };
  const std::vector<Case> cases = {
      {"too short", Bytes(plain.begin(), plain.begin() + 11), false, 0},
      {"version 1", with([](Bytes& p) { p[0] = 0x40; }), false, 0},
      {"CSRCs beyond the end", with([](Bytes& p) { p[0] = 0x8f; }), false, 0},
      {"two CSRCs", with([](Bytes& p) { p[0] = 0x82; }), true, 2},
      {"extension header", with([](Bytes& p) {
         p[0] = 0x90;
         p[14] = 0;
         p[15] = 1;
       }),
       true, 2},
      {"extension beyond the end", with([](Bytes& p) {
         p[0] = 0x90;
         p[14] = 0xff;
       }),
       false, 0},
      {"padding", with([](Bytes& p) {
         p[0] = 0xa0;
         p.back() = 4;
       }),
       true, 6},
      {"padding zero", with([](Bytes& p) {
         p[0] = 0xa0;
         p.back() = 0;
       }),
       false, 0},
      {"padding beyond the payload", with([](Bytes& p) {
         p[0] = 0xa0;
         p.back() = 200;
       }),
       false, 0},
      {"RTCP payload type range", with([](Bytes& p) { p[1] = 200; }), false, 0},
      {"oversized", with([](Bytes& p) { p.resize(2000); }), false, 0},
  };
  for (const auto& c : cases) {
    auto r = rtp::parse_rtp(c.packet);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_EQ(r->payload_size, c.payload) << c.name;
    }
  }
}

TEST(Rtp, DemultiplexesByFirstByte) {
  struct Case {
    Bytes packet;
    rtc::PacketKind kind;
  };
  const std::vector<Case> cases = {
      {{}, rtc::PacketKind::Unknown},
      {{0x00, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42}, rtc::PacketKind::Stun},
      {{22, 0xfe, 0xfd, 0, 0, 0, 0, 0}, rtc::PacketKind::Dtls},
      {rtp_packet(1, 1, 1), rtc::PacketKind::Rtp},
      {{0x80, 200, 0, 1, 0, 0, 0, 1}, rtc::PacketKind::Rtcp},
      {{0x80, 111, 0, 1}, rtc::PacketKind::Unknown},
      {{70, 0, 0, 0, 0, 0, 0, 0}, rtc::PacketKind::Unknown},
      {{200, 0, 0, 0, 0, 0, 0, 0}, rtc::PacketKind::Unknown},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rtc::classify(cases[i].packet), cases[i].kind) << i;
}

TEST(Rtcp, ReportsRoundTrip) {
  using namespace std::chrono_literals;
  auto t0 = rtp::Clock::now();
  rtp::SendStats send;
  send.ssrc = 0x13572468;
  rtp::ReceiveStats receive;
  // 8 of 10 packets arrive, with sequence numbers across the wrap.
  for (std::uint16_t s : {65533, 65534, 65535, 0, 3, 4, 5, 6}) {
    auto p = rtp_packet(s, static_cast<std::uint32_t>(s) * 960, 0x11111111);
    receive.on_packet(*rtp::parse_rtp(p), t0 + std::chrono::milliseconds(20 * ((s + 3) & 0xffff)));
  }
  receive.on_sender_report(0x0001'2345'6789'0000ull, t0);
  for (int i = 0; i < 3; ++i) send.on_sent(*rtp::parse_rtp(rtp_packet(i, 960 * i, send.ssrc, 50)), t0);

  auto bytes = rtp::build_report(send, &receive, "cname-x", t0 + 500ms, 0xaaaa'bbbb'cccc'ddddull);
  EXPECT_EQ(bytes.size() % 4, 0u);
  EXPECT_EQ(rtc::classify(bytes), rtc::PacketKind::Rtcp);
  auto report = rtp::parse_rtcp(bytes);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sender_ssrc, 0x13572468u);
  ASSERT_TRUE(report->sender_info);
  EXPECT_EQ(report->sender_info->ntp, 0xaaaa'bbbb'cccc'ddddull);
  EXPECT_EQ(report->sender_info->packets, 3u);
  EXPECT_EQ(report->sender_info->octets, 150u);
  EXPECT_EQ(report->sender_info->rtp_timestamp, 2 * 960u + 24000u);  // extrapolated by 500 ms
  ASSERT_EQ(report->reports.size(), 1u);
  const auto& block = report->reports[0];
  EXPECT_EQ(block.ssrc, 0x11111111u);
  EXPECT_EQ(block.highest_sequence, 65536u + 6u);
  EXPECT_EQ(block.cumulative_lost, 2);
  EXPECT_EQ(block.fraction_lost, 2 * 256 / 10);
  EXPECT_EQ(block.last_sr, 0x23456789u);
  EXPECT_EQ(block.delay_since_last_sr, 65536u / 2);

  // Nothing sent since: a receiver report, and the interval loss starts over.
  auto rr = rtp::parse_rtcp(rtp::build_report(send, &receive, "cname-x", t0 + 1s, 1));
  ASSERT_TRUE(rr);
  EXPECT_FALSE(rr->sender_info);
  ASSERT_EQ(rr->reports.size(), 1u);
  EXPECT_EQ(rr->reports[0].fraction_lost, 0);
  EXPECT_EQ(rr->reports[0].cumulative_lost, 2);
}

TEST(Rtcp, MalformedCompoundPacketsAreRefused) {
  rtp::SendStats send;
  send.ssrc = 5;
  Bytes good = rtp::build_report(send, nullptr, "c", rtp::Clock::now(), 1);
  ASSERT_TRUE(rtp::parse_rtcp(good));
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes p = good;
    change(p);
    return p;
  };
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"too short", Bytes(good.begin(), good.begin() + 4)},
      {"length beyond the end", with([](Bytes& p) { p[3] = 0x40; })},
      {"version 0", with([](Bytes& p) { p[0] &= 0x3f; })},
      {"report count beyond the end", with([](Bytes& p) { p[0] |= 0x05; })},
      {"first part not a report", with([](Bytes& p) { p[1] = 202; })},
      {"truncated second part", Bytes(good.begin(), good.end() - 4)},
      {"padding not last", with([](Bytes& p) { p[0] |= 0x20; })},
  };
  for (const auto& [name, packet] : cases) EXPECT_FALSE(rtp::parse_rtcp(packet)) << name;
}

}  // namespace
