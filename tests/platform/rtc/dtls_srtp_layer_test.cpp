// The DTLS-SRTP layer between two ends wired back to back in memory: the demultiplexer,
// RTP through protect and unprotect for both profiles, RTCP reports, and every drop
// counted by its cause.
#include <gtest/gtest.h>

#include <deque>

#include "platform/rtc/dtls_srtp.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"

namespace {

namespace rtc = hl::rtc;
using Bytes = std::vector<std::uint8_t>;
using Layer = rtc::DtlsSrtpTransport;
using Counts = rtc::TransportCounts;
using Counter = std::uint64_t Counts::*;
using rtc_test::kCallSsrc;
using rtc_test::rtp_packet;

struct End {
  std::shared_ptr<rtc::Certificate> certificate;
  std::unique_ptr<Layer> layer;
  std::deque<Bytes> outbox;  // datagrams on their way to the other end
  std::vector<std::function<void()>> timers;
  std::vector<Bytes> received;  // RTP handed up
  std::vector<Layer::State> states;
  bool takes = true;      // whether the layer above takes RTP
  bool socket_ok = true;  // whether the lower layer takes datagrams

  explicit End(rtc::SrtpProfile profile) {
    certificate = *rtc::Certificate::generate();
    Layer::Lower lower{
        [this](std::span<const std::uint8_t> d) -> hl::Status {
          if (!socket_ok) return hl::Error::other("socket full");
          outbox.emplace_back(d.begin(), d.end());
          return {};
        },
        [this](std::chrono::milliseconds, std::function<void()> fn) { timers.push_back(std::move(fn)); },
    };
    Layer::Callbacks callbacks{
        [this](Layer::State s) { states.push_back(s); },
        [this](Bytes packet, const rtc::rtp::Header&) {
          if (!takes) return false;
          received.push_back(std::move(packet));
          return true;
        },
    };
    auto made = Layer::create(certificate, {profile}, rtc::rtp::kOpusPayloadType, {true, true, "cname", 7},
                              std::move(lower), std::move(callbacks));
    if (!made) throw std::runtime_error(made.error().display());
    layer = std::move(*made);
  }
  Bytes take() {
    Bytes d = std::move(outbox.front());
    outbox.pop_front();
    return d;
  }
  // Runs the timers due so far (the RTCP report among them).
  void run_timers() {
    auto due = std::move(timers);
    timers.clear();
    for (auto& fn : due) fn();
  }
};

struct Pair {
  End a, b;
  explicit Pair(rtc::SrtpProfile profile) : a(profile), b(profile) {}
  void handshake() {
    b.layer->start(rtc::DtlsTransport::Role::Server, a.certificate->fingerprint());
    a.layer->start(rtc::DtlsTransport::Role::Client, b.certificate->fingerprint());
    for (int round = 0; round < 50 && (!a.outbox.empty() || !b.outbox.empty()); ++round) {
      while (!a.outbox.empty()) b.layer->incoming(a.take());
      while (!b.outbox.empty()) a.layer->incoming(b.take());
    }
  }
  // One RTP packet written on a, as it travels to b.
  Bytes protected_rtp(std::uint16_t sequence, std::uint8_t payload_type = rtc::rtp::kOpusPayloadType) {
    auto packet = rtp_packet(sequence, 960u * sequence, kCallSsrc, 40, 5);
    packet[1] = payload_type;
    EXPECT_TRUE(a.layer->send_rtp(packet));
    EXPECT_EQ(a.outbox.size(), 1u);
    return a.take();
  }
};

const rtc::SrtpProfile kProfiles[] = {rtc::SrtpProfile::Aes128CmSha1_80, rtc::SrtpProfile::AeadAes128Gcm};

Counts plus(Counts c, Counter what) {
  ++(c.*what);
  return c;
}

TEST(DtlsSrtpLayer, RtpAndRtcpGoThroughProtectAndUnprotectForEitherProfile) {
  for (auto profile : kProfiles) {
    Pair p(profile);
    p.handshake();
    ASSERT_EQ(p.a.states.back(), Layer::State::Connected);
    ASSERT_EQ(p.b.states.back(), Layer::State::Connected);
    EXPECT_EQ(p.a.layer->profile(), profile);

    for (std::uint16_t seq : {65534, 65535, 0, 1}) {
      const Bytes plain = rtp_packet(seq, 960u * seq, kCallSsrc, 80, 3);
      ASSERT_TRUE(p.a.layer->send_rtp(plain));
      const Bytes wire = p.a.take();
      EXPECT_GT(wire.size(), plain.size()) << "authentication tag";
      EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), wire.begin() + 12)) << "payload encrypted";
      p.b.layer->incoming(wire);
    }
    ASSERT_EQ(p.b.received.size(), 4u);
    EXPECT_EQ(p.b.received.back(), rtp_packet(1, 960u, kCallSsrc, 80, 3));

    // The report timer sends a sender report, which the other end reads.
    p.a.run_timers();
    ASSERT_EQ(p.a.outbox.size(), 1u);
    p.b.layer->incoming(p.a.take());
    Counts expected;
    expected.rtp_received = 4;
    expected.rtcp_received = 1;
    EXPECT_EQ(p.b.layer->counts(), expected);
    EXPECT_EQ(p.a.layer->counts().rtp_sent, 4u);
  }
}

TEST(DtlsSrtpLayer, DemultiplexerCountsEveryDropByItsCause) {
  for (auto profile : kProfiles) {
    Pair p(profile);
    // Before the keys, media cannot be read.
    const std::pair<const char*, Bytes> early[] = {
        {"RTP before the keys", rtp_packet(1, 0, kCallSsrc)},
        {"RTCP before the keys", {0x81, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [name, datagram] : early) {
      const Counts before = p.b.layer->counts();
      p.b.layer->incoming(datagram);
      EXPECT_EQ(p.b.layer->counts(), plus(before, &Counts::dropped_unkeyed)) << name;
    }
    p.handshake();
    ASSERT_EQ(p.b.states.back(), Layer::State::Connected);

    const Bytes real = p.protected_rtp(10);
    Bytes forged = real;
    forged[20] ^= 0x40;
    Bytes short_tag(real.begin(), real.begin() + 14);
    p.a.run_timers();
    ASSERT_EQ(p.a.outbox.size(), 1u);
    Bytes forged_rtcp = p.a.take();
    forged_rtcp[9] ^= 1;
    struct Case {
      const char* name;
      Bytes datagram;
      Counter counted;
    };
    const Case cases[] = {
        {"STUN the ICE agent did not take", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4}, &Counts::dropped_unclassified},
        {"first byte of no known kind", {0xff, 0xff, 0, 0}, &Counts::dropped_unclassified},
        {"first byte of a TURN channel", {64, 0, 0, 4, 1, 2, 3, 4}, &Counts::dropped_unclassified},
        {"RTP shorter than its fixed header", {0x80, 111, 0, 1, 0, 0, 0, 0, 0, 0}, &Counts::dropped_unclassified},
        {"larger than any packet", Bytes(1700, 0x80), &Counts::dropped_oversized},
        {"RTP in the clear", rtp_packet(11, 0, kCallSsrc), &Counts::dropped_forged},
        {"RTP with a changed byte", forged, &Counts::dropped_forged},
        {"RTCP with a changed byte", forged_rtcp, &Counts::dropped_forged},
        {"RTP shorter than its tag", short_tag, &Counts::dropped_invalid},
        {"a real packet", real, &Counts::rtp_received},
        {"the same packet again", real, &Counts::dropped_repeated},
        {"another payload type", p.protected_rtp(12, 0), &Counts::dropped_payload_type},
    };
    for (const auto& c : cases) {
      const Counts before = p.b.layer->counts();
      p.b.layer->incoming(c.datagram);
      EXPECT_EQ(p.b.layer->counts(), plus(before, c.counted)) << c.name;
    }
    EXPECT_EQ(p.b.received.size(), 1u) << "only the real packet went up";

    // A DTLS record goes to the handshake, which ignores junk; nothing is dropped here.
    const Counts before = p.b.layer->counts();
    p.b.layer->incoming(Bytes{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3});
    EXPECT_EQ(p.b.layer->counts(), before);
    EXPECT_EQ(p.b.states.back(), Layer::State::Connected);
    EXPECT_EQ(p.a.states.back(), Layer::State::Connected);

    p.b.takes = false;
    p.b.layer->incoming(p.protected_rtp(13));
    EXPECT_EQ(p.b.layer->counts(), plus(before, &Counts::dropped_queue_full));
  }
}

TEST(DtlsSrtpLayer, SendingDropsAreCountedAndTheWriteGoesOn) {
  for (auto profile : kProfiles) {
    Pair p(profile);
    EXPECT_TRUE(p.a.layer->send_rtp(rtp_packet(1, 0, kCallSsrc))) << "before the keys the packet is dropped";
    EXPECT_TRUE(p.a.outbox.empty());
    p.handshake();
    ASSERT_TRUE(p.a.layer->send_rtp(rtp_packet(2, 960, kCallSsrc, 40, 1)));
    const Bytes first = p.a.take();
    // The same index again, with other audio: never encrypted a second time.
    EXPECT_TRUE(p.a.layer->send_rtp(rtp_packet(2, 1920, kCallSsrc, 40, 2)));
    EXPECT_TRUE(p.a.outbox.empty());
    ASSERT_TRUE(p.a.layer->send_rtp(rtp_packet(3, 1920, kCallSsrc, 40, 3)));
    const Bytes next = p.a.take();
    p.a.socket_ok = false;
    EXPECT_TRUE(p.a.layer->send_rtp(rtp_packet(4, 2880, kCallSsrc, 40, 4))) << "a lost datagram is no failure";
    p.a.socket_ok = true;
    EXPECT_FALSE(p.a.layer->send_rtp(Bytes{1, 2, 3})) << "not RTP";

    Counts expected;
    expected.send_unkeyed = 1;
    expected.send_repeated = 1;
    expected.rtp_sent = 2;
    expected.send_lost = 1;
    EXPECT_EQ(p.a.layer->counts(), expected);
    p.b.layer->incoming(first);
    p.b.layer->incoming(next);
    EXPECT_EQ(p.b.received, (std::vector<Bytes>{rtp_packet(2, 960, kCallSsrc, 40, 1), rtp_packet(3, 1920, kCallSsrc, 40, 3)}));

    p.a.layer->stop_sending();
    EXPECT_FALSE(p.a.layer->send_rtp(rtp_packet(5, 3840, kCallSsrc)));
    p.a.layer->close();
    p.a.run_timers();
    ASSERT_FALSE(p.a.outbox.empty()) << "close_notify";
    while (!p.a.outbox.empty()) p.b.layer->incoming(p.a.take());
    EXPECT_TRUE(p.a.outbox.empty()) << "no report after close";
    EXPECT_EQ(p.b.states.back(), Layer::State::Closed) << "the peer's goodbye is reported";
    EXPECT_EQ(p.a.states.back(), Layer::State::Connected) << "our own close is not";
  }
}

}  // namespace
