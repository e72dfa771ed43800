// Two peer connections in one process, through offer, gathering, answer, ICE,
// DTLS and SRTP, with RTP flowing both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/rtc/demux.hpp"
#include "platform/rtc/description.hpp"
#include "platform/runtime/task.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"
#include "tests/platform/rtc/udp_relay.hpp"

namespace {

using namespace rtc_test;

struct Side {
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::LocalTrack> track = call_track();

  explicit Side(rtc::Configuration config) {
    auto built = build(events, std::move(config));
    if (!built) throw std::runtime_error(built.error().display());
    pc = *built;
    if (auto s = pc->add_track(track); !s) throw std::runtime_error(s.error().display());
  }
};

// The session's road: the complete description travels as JSON text after gathering.
std::string complete_description(Side& side) {
  EXPECT_TRUE(side.events->wait_gathered());
  auto d = side.pc->local_description();
  if (!d) throw std::runtime_error("no local description");
  return rtc::to_json(*d).dump();
}

void connect(Side& offerer, Side& answerer) {
  auto offer = offerer.pc->create_offer();
  ASSERT_TRUE(offer) << offer.error().display();
  ASSERT_TRUE(offerer.pc->set_local_description(*offer));
  auto offer_json = rtc::parse_description_json(complete_description(offerer));
  ASSERT_TRUE(offer_json);
  ASSERT_TRUE(answerer.pc->set_remote_description(*offer_json));
  auto answer = answerer.pc->create_answer();
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(answerer.pc->set_local_description(*answer));
  auto answer_json = rtc::parse_description_json(complete_description(answerer));
  ASSERT_TRUE(answer_json);
  auto applied = offerer.pc->set_remote_description(*answer_json);
  ASSERT_TRUE(applied) << applied.error().display();
  ASSERT_TRUE(offerer.events->wait_state(rtc::PeerConnectionState::Connected));
  ASSERT_TRUE(answerer.events->wait_state(rtc::PeerConnectionState::Connected));
}

// Writes `count` packets on `from` and reads them on `to`'s remote track; every
// packet must arrive exactly as written.
asio::awaitable<int> exchange(Side& from, std::shared_ptr<rtc::RemoteTrack> remote, int count, std::uint8_t fill) {
  int matched = 0;
  for (int i = 0; i < count; ++i) {
    auto packet = rtp_packet(static_cast<std::uint16_t>(65530 + i), 960u * i, kCallSsrc, 80, fill);
    auto written = co_await from.track->write_rtp(packet);
    if (!written) co_return -1;
    auto event = co_await remote->read(2000ms);
    auto* got = std::get_if<rtc::RtpPacket>(&event);
    if (got && got->bytes == packet) ++matched;
  }
  co_return matched;
}

std::uint64_t dropped(const rtc::TransportCounts& c) {
  return c.dropped_unclassified + c.dropped_oversized + c.dropped_unkeyed + c.dropped_forged + c.dropped_repeated +
         c.dropped_invalid + c.dropped_payload_type + c.dropped_queue_full;
}

class Loopback : public ::testing::TestWithParam<rtc::SrtpProfile> {};

TEST_P(Loopback, CallCarriesRtpBothWaysWithTheSameSsrc) {
  rtc::Configuration config;
  config.srtp_profiles = {GetParam()};
  Side a(config), b(config);
  connect(a, b);
  EXPECT_EQ(a.pc->srtp_profile(), GetParam());
  EXPECT_EQ(b.pc->srtp_profile(), GetParam());

  // The first packet creates the remote track on the other side.
  auto first = rtp_packet(1, 0, kCallSsrc);
  ASSERT_TRUE(run(a.track->write_rtp(first)));
  ASSERT_TRUE(run(b.track->write_rtp(first)));
  auto at_b = b.events->wait_track();
  auto at_a = a.events->wait_track();
  ASSERT_TRUE(at_b && at_a);
  EXPECT_EQ(at_b->ssrc(), kCallSsrc);
  EXPECT_EQ(at_b->stream_id(), "hearthline-q4m-stream");
  EXPECT_EQ(at_b->track_id(), "hearthline-q4m-track");
  auto e1 = run(at_b->read(2000ms));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(e1));
  EXPECT_EQ(std::get<rtc::RtpPacket>(e1).bytes, first);
  run(at_a->read(2000ms));

  // Sequence numbers wrap on the way; both directions carry SSRC 0x13572468.
  EXPECT_EQ(run(exchange(a, at_b, 20, 1)), 20);
  EXPECT_EQ(run(exchange(b, at_a, 20, 2)), 20);

  auto closing = std::chrono::steady_clock::now();
  run(a.pc->close());
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
  EXPECT_EQ(a.pc->connection_state(), rtc::PeerConnectionState::Closed);
  EXPECT_FALSE(run(a.track->write_rtp(first))) << "writes after close fail";
  // The goodbye reaches the other side, whose call goes on until it closes itself: a
  // hang-up is for the signalling server to report.
  EXPECT_TRUE(std::holds_alternative<rtc::ReadTimedOut>(run(at_b->read(500ms))));
  EXPECT_EQ(b.pc->connection_state(), rtc::PeerConnectionState::Connected);
  EXPECT_FALSE(b.events->wait_state(rtc::PeerConnectionState::Closed, 0ms));
  run(b.pc->close());
  EXPECT_TRUE(std::holds_alternative<rtc::TrackEnded>(run(at_b->read(1000ms))));
}

// A second packet under an index already sent is never encrypted: it is dropped and
// counted, the write succeeds, and the packets after it go out.
TEST_P(Loopback, RepeatedIndexIsRefusedAndTheCallGoesOn) {
  rtc::Configuration config;
  config.srtp_profiles = {GetParam()};
  Side a(config), b(config);
  connect(a, b);
  const auto first = rtp_packet(5, 0, kCallSsrc, 40, 1);
  ASSERT_TRUE(run(a.track->write_rtp(first)));
  auto at_b = b.events->wait_track();
  ASSERT_TRUE(at_b);
  auto e1 = run(at_b->read(2000ms));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(e1));
  EXPECT_EQ(std::get<rtc::RtpPacket>(e1).bytes, first);

  EXPECT_TRUE(run(a.track->write_rtp(rtp_packet(5, 960, kCallSsrc, 40, 2)))) << "a lost packet, not a failed write";
  EXPECT_EQ(a.pc->diagnostics().send_repeated, 1u);
  const auto next = rtp_packet(6, 960, kCallSsrc, 40, 3);
  ASSERT_TRUE(run(a.track->write_rtp(next)));
  auto e2 = run(at_b->read(2000ms));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(e2));
  EXPECT_EQ(std::get<rtc::RtpPacket>(e2).bytes, next) << "the refused packet never arrived";
  EXPECT_EQ(run(exchange(a, at_b, 10, 4)), 10);
  EXPECT_EQ(b.pc->diagnostics().dropped_repeated, 0u);
  EXPECT_EQ(b.pc->connection_state(), rtc::PeerConnectionState::Connected);
}

// Datagrams of every first-byte class from a stranger at the connection's own ports
// are dropped, and the call goes on.
TEST(LoopbackHostile, StrangersDatagramsAreDropped) {
  Side a({}), b({});
  connect(a, b);
  auto parsed = rtc::sdp::parse(b.pc->local_description()->sdp);
  ASSERT_TRUE(parsed);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::vector<std::vector<std::uint8_t>> junk = {
      {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 1, 2, 3},
      rtp_packet(5, 5, kCallSsrc, 40),
      {0x81, 200, 0, 6, 0x13, 0x57, 0x24, 0x68, 0, 0, 0, 0},
      {0xff, 0xff},
      std::vector<std::uint8_t>(1400, 0x80),
  };
  for (const auto& c : parsed->audio.candidates) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(c.port);
    if (::inet_pton(AF_INET, c.address.c_str(), &to.sin_addr) != 1) continue;
    for (int round = 0; round < 20; ++round)
      for (const auto& j : junk)
        ::sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dropped(b.pc->diagnostics()), 0u) << "the ICE agent let a stranger's datagrams through";
  ASSERT_TRUE(run(a.track->write_rtp(rtp_packet(1, 0, kCallSsrc))));
  auto at_b = b.events->wait_track();
  ASSERT_TRUE(at_b);
  auto first = run(at_b->read(2000ms));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(first));
  EXPECT_EQ(std::get<rtc::RtpPacket>(first).bytes, rtp_packet(1, 0, kCallSsrc)) << "the stranger's RTP never surfaced";
  EXPECT_EQ(run(exchange(a, at_b, 10, 3)), 10);
  EXPECT_EQ(b.pc->connection_state(), rtc::PeerConnectionState::Connected);
}

// Offer and answer through the relay, which each side takes for the other.
std::unique_ptr<UdpRelay> connect_through_relay(Side& a, Side& b) {
  auto offer = a.pc->create_offer();
  if (!offer || !a.pc->set_local_description(*offer)) throw std::runtime_error("offer");
  auto offered = rtc::parse_description_json(complete_description(a));
  auto ip = rtc::sdp::parse(offered->sdp)->audio.candidates.at(0).address;
  auto relay = std::make_unique<UdpRelay>(ip);
  offered->sdp = relay->stand_in_for_a(offered->sdp);
  if (!b.pc->set_remote_description(*offered)) throw std::runtime_error("remote offer");
  auto answer = b.pc->create_answer();
  if (!answer || !b.pc->set_local_description(*answer)) throw std::runtime_error("answer");
  auto answered = rtc::parse_description_json(complete_description(b));
  answered->sdp = relay->stand_in_for_b(answered->sdp);
  if (!a.pc->set_remote_description(*answered)) throw std::runtime_error("remote answer");
  EXPECT_TRUE(a.events->wait_state(rtc::PeerConnectionState::Connected));
  EXPECT_TRUE(b.events->wait_state(rtc::PeerConnectionState::Connected));
  return relay;
}

// The next SRTP datagram from a to b, held back by the relay.
UdpRelay::Bytes hold_next_rtp(UdpRelay& relay, Side& a, const std::vector<std::uint8_t>& packet) {
  auto held = std::make_shared<std::optional<UdpRelay::Bytes>>();
  auto m = std::make_shared<std::mutex>();
  relay.filter_to_b([held, m](const UdpRelay::Bytes& d) {
    std::lock_guard lock(*m);
    if (held->has_value() || rtc::classify(d) != rtc::PacketKind::Rtp) return true;
    *held = d;
    return false;
  });
  EXPECT_TRUE(run(a.track->write_rtp(packet)));
  const auto limit = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    {
      std::lock_guard lock(*m);
      if (held->has_value() || std::chrono::steady_clock::now() > limit) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  relay.filter_to_b({});
  std::lock_guard lock(*m);
  if (!held->has_value()) throw std::runtime_error("no RTP reached the relay");
  return **held;
}

// A genuine SRTP packet from a stranger's address, sent before the real one arrives,
// never reaches SRTP: the ICE agent takes only what comes from the selected pair. Had it
// got through, SRTP would have accepted it and refused the real one as a repeat.
TEST(LoopbackHostile, StrangerCannotSpeakForThePeerEvenWithAGenuinePacket) {
  Side a({}), b({});
  auto relay = connect_through_relay(a, b);
  ASSERT_TRUE(run(a.track->write_rtp(rtp_packet(1, 0, kCallSsrc))));
  auto at_b = b.events->wait_track();
  ASSERT_TRUE(at_b);
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(run(at_b->read(2000ms))));
  const auto before = b.pc->diagnostics();

  const auto packet = rtp_packet(2, 960, kCallSsrc, 40, 7);
  const auto genuine = hold_next_rtp(*relay, a, packet);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = relay->b_address();
  for (int round = 0; round < 20; ++round)
    ::sendto(fd, genuine.data(), genuine.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  EXPECT_TRUE(std::holds_alternative<rtc::ReadTimedOut>(run(at_b->read(300ms)))) << "the stranger's copy surfaced";
  EXPECT_EQ(dropped(b.pc->diagnostics()), dropped(before)) << "the stranger's copies reached SRTP";

  relay->send_to_b(genuine);
  auto got = run(at_b->read(2000ms));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(got));
  EXPECT_EQ(std::get<rtc::RtpPacket>(got).bytes, packet);
  const auto after = b.pc->diagnostics();
  EXPECT_EQ(after.rtp_received, before.rtp_received + 1);
  EXPECT_EQ(dropped(after), dropped(before));
  EXPECT_EQ(run(exchange(a, at_b, 10, 3)), 10);
}

// From the peer's own address, packets that fail SRTP authentication are dropped and
// counted as forged, and the call goes on.
TEST(LoopbackHostile, ForgedPacketsFromThePeersAddressFailAuthentication) {
  Side a({}), b({});
  auto relay = connect_through_relay(a, b);
  const auto packet = rtp_packet(1, 0, kCallSsrc, 40, 7);
  const auto genuine = hold_next_rtp(*relay, a, packet);
  std::vector<UdpRelay::Bytes> forged;
  for (std::size_t at = 12; at < genuine.size(); at += 4) {
    forged.push_back(genuine);
    forged.back()[at] ^= 0x01;
  }
  forged.push_back(rtp_packet(9, 9, kCallSsrc, 40));  // RTP in the clear
  for (const auto& f : forged) relay->send_to_b(f);
  relay->send_to_b(genuine);
  auto at_b = b.events->wait_track();
  ASSERT_TRUE(at_b);
  auto got = run(at_b->read(2000ms));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(got));
  EXPECT_EQ(std::get<rtc::RtpPacket>(got).bytes, packet) << "only the genuine packet surfaced";
  EXPECT_EQ(b.pc->diagnostics().dropped_forged, forged.size());
  EXPECT_EQ(dropped(b.pc->diagnostics()), forged.size());
  EXPECT_EQ(run(exchange(a, at_b, 10, 3)), 10);
  EXPECT_EQ(b.pc->connection_state(), rtc::PeerConnectionState::Connected);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Loopback,
                         ::testing::Values(rtc::SrtpProfile::Aes128CmSha1_80, rtc::SrtpProfile::AeadAes128Gcm),
                         [](const auto& info) {
                           return info.param == rtc::SrtpProfile::AeadAes128Gcm ? "AeadAes128Gcm" : "Aes128CmSha1_80";
                         });

// A peer that has gone stops answering consent checks: the call fails instead of lasting
// for ever on the other side.
TEST(LoopbackHostile, GonePeerLosesConsent) {
  Side a({}), b({});
  connect(a, b);
  { auto gone = std::move(a.pc); }
  EXPECT_TRUE(b.events->wait_state(rtc::PeerConnectionState::Failed, 25s));
  run(b.pc->close());
}

// Built on a runtime's thread, as the call session builds it, the connection runs on that
// runtime's workers: its events arrive there, and dropping it on a worker without closing
// it neither holds that worker for the close limit nor skips the work queued before it.
TEST(LoopbackOnRuntime, EventsRunOnTheWorkersAndADropOnAWorkerDoesNotWait) {
  struct WorkerRecorder : Recorder {
    std::atomic<int> off_runtime{0};
    void on_connection_state_change(rtc::PeerConnectionState s) override {
      if (!hl::rt::Handle::current()) ++off_runtime;
      Recorder::on_connection_state_change(s);
    }
  };
  auto runtime = hl::rt::Runtime::create(1).value();
  auto make = [](std::shared_ptr<WorkerRecorder> events) -> hl::rt::Task<std::shared_ptr<rtc::PeerConnection>> {
    auto built = build(events);
    if (!built) throw std::runtime_error(built.error().display());
    co_return *built;
  };
  Side a({}), b({});
  auto a_events = std::make_shared<WorkerRecorder>(), b_events = std::make_shared<WorkerRecorder>();
  a.events = a_events;
  b.events = b_events;
  a.pc = runtime->block_on(make(a_events));
  b.pc = runtime->block_on(make(b_events));
  a.track = call_track();  // the first connections' tracks closed with them
  b.track = call_track();
  ASSERT_TRUE(a.pc->add_track(a.track));
  ASSERT_TRUE(b.pc->add_track(b.track));
  connect(a, b);
  ASSERT_TRUE(run(a.track->write_rtp(rtp_packet(1, 0, kCallSsrc))));
  ASSERT_TRUE(run(b.track->write_rtp(rtp_packet(1, 0, kCallSsrc))));
  auto at_a = a.events->wait_track();
  auto at_b = b.events->wait_track();
  ASSERT_TRUE(at_a && at_b);
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(run(at_a->read(2000ms))));
  ASSERT_TRUE(std::holds_alternative<rtc::RtpPacket>(run(at_b->read(2000ms))));
  EXPECT_EQ(run(exchange(a, at_b, 10, 3)), 10);
  EXPECT_EQ(a_events->off_runtime.load() + b_events->off_runtime.load(), 0);

  auto took = std::make_shared<std::atomic<std::int64_t>>(-1);  // milliseconds
  auto drop = [](std::shared_ptr<rtc::PeerConnection> pc,
                 std::shared_ptr<std::atomic<std::int64_t>> took) -> hl::rt::Task<void> {
    const auto start = std::chrono::steady_clock::now();
    pc.reset();
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    co_return;
  };
  ASSERT_TRUE(runtime->spawn(drop(std::move(a.pc), took)).wait_for(5s));
  EXPECT_GE(took->load(), 0);
  EXPECT_LT(took->load(), 500);
  // The end of the remote track was queued before the agent was freed.
  auto ended = run(at_a->read(2000ms));
  EXPECT_TRUE(std::holds_alternative<rtc::TrackEnded>(ended));
  run(b.pc->close());
}

}  // namespace
