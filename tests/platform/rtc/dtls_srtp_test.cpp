// DTLS handshakes between two transports wired back to back in memory, and SRTP
// sessions keyed from them: keys, fingerprint checks, retransmission and hostile input.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "platform/rtc/dtls.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/rtc/srtp.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"

namespace {

namespace rtc = hl::rtc;
using Bytes = std::vector<std::uint8_t>;
using State = rtc::DtlsTransport::State;
using Role = rtc::DtlsTransport::Role;
using Outcome = rtc::SrtpSession::Outcome;

struct End {
  std::shared_ptr<rtc::Certificate> certificate;
  std::unique_ptr<rtc::DtlsTransport> dtls;
  std::deque<Bytes> outbox;
  int dropped = 0;  // datagrams to lose before delivering
};

struct Pair {
  End client, server;

  explicit Pair(std::vector<rtc::SrtpProfile> client_profiles = {rtc::SrtpProfile::AeadAes128Gcm,
                                                                 rtc::SrtpProfile::Aes128CmSha1_80},
                std::vector<rtc::SrtpProfile> server_profiles = {rtc::SrtpProfile::AeadAes128Gcm,
                                                                 rtc::SrtpProfile::Aes128CmSha1_80}) {
    make(client, client_profiles);
    make(server, server_profiles);
  }
  static void make(End& e, std::vector<rtc::SrtpProfile> profiles) {
    auto c = rtc::Certificate::generate();
    if (!c) throw std::runtime_error(c.error().display());
    e.certificate = *c;
    auto d = rtc::DtlsTransport::create(e.certificate, std::move(profiles),
                                        {[&e](std::span<const std::uint8_t> d) { e.outbox.emplace_back(d.begin(), d.end()); },
                                         nullptr});
    if (!d) throw std::runtime_error(d.error().display());
    e.dtls = std::move(*d);
  }
  void start(const rtc::sdp::Fingerprint& client_sees, const rtc::sdp::Fingerprint& server_sees) {
    server.dtls->start(Role::Server, server_sees);
    client.dtls->start(Role::Client, client_sees);
  }
  void start() { start(server.certificate->fingerprint(), client.certificate->fingerprint()); }
  // Delivers queued datagrams both ways until nothing moves.
  void pump() {
    for (int round = 0; round < 50 && (!client.outbox.empty() || !server.outbox.empty()); ++round) {
      deliver(client, server);
      deliver(server, client);
    }
  }
  static void deliver(End& from, End& to) {
    while (!from.outbox.empty()) {
      Bytes d = std::move(from.outbox.front());
      from.outbox.pop_front();
      if (from.dropped > 0) {
        --from.dropped;
        continue;
      }
      to.dtls->incoming(d);
    }
  }
};

TEST(Dtls, HandshakeExportsMatchingKeysForEitherProfile) {
  for (auto profile : {rtc::SrtpProfile::Aes128CmSha1_80, rtc::SrtpProfile::AeadAes128Gcm}) {
    Pair p({profile}, {rtc::SrtpProfile::AeadAes128Gcm, rtc::SrtpProfile::Aes128CmSha1_80});
    p.start();
    p.pump();
    ASSERT_EQ(p.client.dtls->state(), State::Connected) << p.client.dtls->failure();
    ASSERT_EQ(p.server.dtls->state(), State::Connected) << p.server.dtls->failure();
    EXPECT_EQ(p.client.dtls->profile(), profile);
    EXPECT_EQ(p.server.dtls->profile(), profile);
    EXPECT_EQ(p.client.dtls->local_keys().key, p.server.dtls->remote_keys().key);
    EXPECT_EQ(p.client.dtls->local_keys().salt, p.server.dtls->remote_keys().salt);
    EXPECT_EQ(p.server.dtls->local_keys().key, p.client.dtls->remote_keys().key);
    EXPECT_NE(p.client.dtls->local_keys().key, p.server.dtls->local_keys().key);
    EXPECT_EQ(p.client.dtls->local_keys().salt.size(), rtc::srtp_salt_length(profile));
  }
}

TEST(Dtls, EachConnectionGetsAFreshCertificate) {
  auto a = rtc::Certificate::generate();
  auto b = rtc::Certificate::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->fingerprint().sha256, (*b)->fingerprint().sha256);
}

TEST(Dtls, PeerWhoseCertificateDoesNotMatchTheFingerprintFails) {
  Pair p;
  auto wrong = p.client.certificate->fingerprint();
  wrong.sha256[5] ^= 1;
  p.start(p.server.certificate->fingerprint(), wrong);
  p.pump();
  EXPECT_EQ(p.server.dtls->state(), State::Failed);
  EXPECT_NE(p.server.dtls->failure().find("certificate"), std::string::npos) << p.server.dtls->failure();
  EXPECT_EQ(p.client.dtls->state(), State::Failed) << "the alert ends the handshake on both sides";
}

TEST(Dtls, LostFlightIsRetransmittedOnTheTimer) {
  Pair p;
  p.client.dropped = 1;  // the ClientHello is lost
  p.start();
  p.pump();
  ASSERT_EQ(p.client.dtls->state(), State::Connecting);
  auto wait = p.client.dtls->next_timeout();
  ASSERT_TRUE(wait);
  EXPECT_LE(*wait, std::chrono::milliseconds(250));
  std::this_thread::sleep_for(*wait + std::chrono::milliseconds(5));
  p.client.dtls->handle_timeout();
  p.pump();
  EXPECT_EQ(p.client.dtls->state(), State::Connected);
  EXPECT_EQ(p.server.dtls->state(), State::Connected);
}

TEST(Dtls, GarbageDatagramsAreIgnored) {
  Pair p;
  // Before start they wait in the early queue, which is bounded.
  for (int i = 0; i < 20; ++i) p.server.dtls->incoming(Bytes(100, static_cast<std::uint8_t>(20 + i)));
  p.start();
  const std::vector<Bytes> junk = {Bytes{22}, Bytes(13, 22), Bytes(3000, 23), Bytes{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}};
  for (const auto& j : junk) {
    p.server.dtls->incoming(j);
    p.client.dtls->incoming(j);
  }
  p.pump();
  EXPECT_EQ(p.client.dtls->state(), State::Connected) << p.client.dtls->failure();
  for (const auto& j : junk) p.client.dtls->incoming(j);
  EXPECT_EQ(p.client.dtls->state(), State::Connected);
  p.client.dtls->close();
  p.pump();
  EXPECT_EQ(p.server.dtls->state(), State::Closed) << "close_notify reached the peer";
}

TEST(Srtp, ProtectsAndRejectsTamperedReplayedOrTruncatedPackets) {
  for (auto profile : {rtc::SrtpProfile::Aes128CmSha1_80, rtc::SrtpProfile::AeadAes128Gcm}) {
    Pair p({profile}, {profile});
    p.start();
    p.pump();
    ASSERT_EQ(p.client.dtls->state(), State::Connected);
    auto out = rtc::SrtpSession::create(profile, p.client.dtls->local_keys(), rtc::SrtpSession::Direction::Outbound);
    auto in = rtc::SrtpSession::create(profile, p.server.dtls->remote_keys(), rtc::SrtpSession::Direction::Inbound);
    ASSERT_TRUE(out && in);
    auto& tx = **out;
    auto& rx = **in;

    const Bytes original = rtc_test::rtp_packet(1, 960, rtc_test::kCallSsrc, 40, 9);
    Bytes packet = original;
    ASSERT_EQ(tx.protect_rtp(packet), Outcome::Done);
    EXPECT_GT(packet.size(), original.size());
    EXPECT_FALSE(std::equal(original.begin() + 12, original.end(), packet.begin() + 12)) << "payload encrypted";
    Bytes tampered = packet;
    tampered[20] ^= 0x40;
    EXPECT_EQ(rx.unprotect_rtp(tampered), Outcome::Forged);
    Bytes truncated(packet.begin(), packet.begin() + 14);
    EXPECT_NE(rx.unprotect_rtp(truncated), Outcome::Done);
    Bytes received = packet;
    ASSERT_EQ(rx.unprotect_rtp(received), Outcome::Done);
    EXPECT_EQ(received, original);
    Bytes replayed = packet;
    EXPECT_EQ(rx.unprotect_rtp(replayed), Outcome::Repeated) << "replay refused";

    hl::rtc::rtp::SendStats stats;
    stats.ssrc = rtc_test::kCallSsrc;
    Bytes report = hl::rtc::rtp::build_report(stats, nullptr, "c", hl::rtc::rtp::Clock::now(), 1);
    Bytes srtcp = report;
    ASSERT_EQ(tx.protect_rtcp(srtcp), Outcome::Done);
    Bytes bad = srtcp;
    bad[9] ^= 1;
    EXPECT_EQ(rx.unprotect_rtcp(bad), Outcome::Forged);
    ASSERT_EQ(rx.unprotect_rtcp(srtcp), Outcome::Done);
    EXPECT_EQ(srtcp, report);
    EXPECT_FALSE(rtc::SrtpSession::create(profile, {Bytes(3), Bytes(2)}, rtc::SrtpSession::Direction::Inbound));
  }
}

// Two different packets under one index would reuse the key stream (AES-CM) or the
// nonce (AES-GCM): the second protect is refused and the packet left as it was.
TEST(Srtp, SenderRefusesAnIndexItHasProtected) {
  for (auto profile : {rtc::SrtpProfile::Aes128CmSha1_80, rtc::SrtpProfile::AeadAes128Gcm}) {
    Pair p({profile}, {profile});
    p.start();
    p.pump();
    ASSERT_EQ(p.client.dtls->state(), State::Connected);
    auto out = rtc::SrtpSession::create(profile, p.client.dtls->local_keys(), rtc::SrtpSession::Direction::Outbound);
    auto in = rtc::SrtpSession::create(profile, p.server.dtls->remote_keys(), rtc::SrtpSession::Direction::Inbound);
    ASSERT_TRUE(out && in);
    Bytes first = rtc_test::rtp_packet(7, 960, rtc_test::kCallSsrc, 40, 1);
    ASSERT_EQ((*out)->protect_rtp(first), Outcome::Done);
    const Bytes other = rtc_test::rtp_packet(7, 1920, rtc_test::kCallSsrc, 40, 2);
    Bytes again = other;
    EXPECT_EQ((*out)->protect_rtp(again), Outcome::Repeated);
    EXPECT_EQ(again, other) << "a refused packet is not encrypted";
    Bytes next = rtc_test::rtp_packet(8, 1920, rtc_test::kCallSsrc, 40, 3);
    const Bytes next_plain = next;
    ASSERT_EQ((*out)->protect_rtp(next), Outcome::Done) << "the following index goes out";
    ASSERT_EQ((*in)->unprotect_rtp(first), Outcome::Done);
    ASSERT_EQ((*in)->unprotect_rtp(next), Outcome::Done);
    EXPECT_EQ(next, next_plain);
  }
}

}  // namespace
