// The peer connection's own rules: building, signalling order, gathering with a
// STUN server, refused descriptions, and a fingerprint that does not match.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/rtc/description.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"
#include "tests/platform/rtc/stun_responder.hpp"

namespace {

using namespace rtc_test;

std::shared_ptr<rtc::PeerConnection> must_build(std::shared_ptr<Recorder> events, rtc::Configuration config = {}) {
  auto built = build(std::move(events), std::move(config));
  if (!built) throw std::runtime_error(built.error().display());
  return *built;
}

rtc::Configuration with_stun(const std::string& url) {
  rtc::Configuration c;
  c.ice_servers.push_back({{url}, "", ""});
  return c;
}

TEST(Connection, BuildRefusesWhatItCannotDo) {
  auto events = std::make_shared<Recorder>();
  rtc::MediaEngine engine;
  ASSERT_TRUE(engine.register_codec(opus()));
  EXPECT_FALSE(engine.register_codec(opus())) << "payload type registered twice";
  rtc::MediaEngine other;
  auto pcmu = opus();
  pcmu.mime_type = "audio/PCMU";
  EXPECT_FALSE(other.register_codec(pcmu));
  auto with_fmtp = opus();
  with_fmtp.fmtp = "minptime=10";
  EXPECT_FALSE(other.register_codec(with_fmtp));
  rtc::Interceptors none;
  EXPECT_FALSE(none.register_defaults(other)) << "no codec to attach to";

  rtc::Interceptors interceptors;
  ASSERT_TRUE(interceptors.register_defaults(engine));
  EXPECT_TRUE(interceptors.sender_reports() && interceptors.receiver_reports());
  EXPECT_FALSE(rtc::PeerConnection::build({}, engine, interceptors, events, {"127.0.0.1:5000"}));
  EXPECT_FALSE(rtc::PeerConnection::build(with_stun("turn:192.0.2.1:3478"), engine, interceptors, events, {"0.0.0.0:0"}));
  EXPECT_FALSE(rtc::PeerConnection::build(with_stun("stun:bad host:1"), engine, interceptors, events, {"0.0.0.0:0"}));
  EXPECT_FALSE(rtc::PeerConnection::build(with_stun("stun:192.0.2.1:99999"), engine, interceptors, events, {"0.0.0.0:0"}));
  EXPECT_FALSE(rtc::PeerConnection::build({}, rtc::MediaEngine{}, interceptors, events, {"0.0.0.0:0"}));
}

TEST(Connection, StateNames) {
  const std::pair<rtc::PeerConnectionState, const char*> names[] = {
      {rtc::PeerConnectionState::Unspecified, "Unspecified"}, {rtc::PeerConnectionState::New, "New"},
      {rtc::PeerConnectionState::Connecting, "Connecting"},   {rtc::PeerConnectionState::Connected, "Connected"},
      {rtc::PeerConnectionState::Disconnected, "Disconnected"}, {rtc::PeerConnectionState::Failed, "Failed"},
      {rtc::PeerConnectionState::Closed, "Closed"}};
  for (int value = 0; value < 7; ++value) {
    EXPECT_EQ(static_cast<int>(names[value].first), value);
    EXPECT_EQ(rtc::state_name(names[value].first), names[value].second);
  }
}

TEST(Connection, StateRules) {
  using S = rtc::PeerConnectionState;
  struct Case {
    std::vector<S> sets;
    std::vector<S> reported;
  };
  const Case cases[] = {
      {{S::Connecting, S::Connecting, S::Connected}, {S::Connecting, S::Connected}},
      {{S::Connected, S::Connecting}, {S::Connected}},
      {{S::Failed, S::Connected, S::Closed}, {S::Failed, S::Closed}},
      {{S::Closed, S::Failed, S::Connected}, {S::Closed}},
  };
  for (const auto& c : cases) {
    std::vector<S> reported;
    rtc::ConnectionState state([&](S s) { reported.push_back(s); });
    for (auto s : c.sets) state.set(s);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(state.get(), c.reported.back());
  }
}

// A Failed from the ICE thread and a Closed from close() leave in the order they
// happened, however slowly the first one is queued: the last one reported is the state.
TEST(Connection, StateChangesAreReportedInTheirOrder) {
  using S = rtc::PeerConnectionState;
  std::mutex m;
  std::vector<S> reported;
  std::atomic<bool> queueing{false};
  rtc::ConnectionState state([&](S s) {
    if (s == S::Failed) {
      queueing = true;
      std::this_thread::sleep_for(30ms);
    }
    std::lock_guard lock(m);
    reported.push_back(s);
  });
  std::thread ice([&] { state.set(S::Failed); });
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!queueing && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  state.set(S::Closed);
  ice.join();
  EXPECT_EQ(reported, (std::vector<S>{S::Failed, S::Closed}));
  EXPECT_EQ(state.get(), S::Closed);
}

TEST(Connection, OfferAnswerOrderIsEnforced) {
  auto pc = must_build(std::make_shared<Recorder>());
  EXPECT_FALSE(pc->create_answer()) << "no remote offer";
  EXPECT_FALSE(pc->local_description());
  ASSERT_TRUE(pc->add_track(call_track()));
  EXPECT_FALSE(pc->add_track(call_track())) << "one track only";
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->type, rtc::SdpType::Offer);
  EXPECT_NE(offer->sdp.find("a=setup:actpass"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=ssrc:324478056 msid:hearthline-q4m-stream hearthline-q4m-track"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=group:BUNDLE 0"), std::string::npos);
  EXPECT_NE(offer->sdp.find("a=rtcp-mux"), std::string::npos);

  auto other = must_build(std::make_shared<Recorder>());
  auto foreign = other->create_offer();
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(pc->set_local_description(*foreign)) << "another connection's credentials";
  ASSERT_TRUE(pc->set_local_description(*offer));
  EXPECT_FALSE(pc->set_remote_description(*foreign)) << "an offer while our offer is pending";
  rtc::SessionDescription as_answer{rtc::SdpType::Answer, foreign->sdp};
  EXPECT_FALSE(pc->set_remote_description(as_answer)) << "an answer with setup actpass";
  run(pc->close());
  EXPECT_FALSE(pc->create_offer());
  EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::Closed);
}

TEST(Connection, RemoteDescriptionsItCannotServeAreRefused) {
  auto remote = must_build(std::make_shared<Recorder>());
  auto offer = remote->create_offer();
  ASSERT_TRUE(offer);
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string s = offer->sdp;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return rtc::SessionDescription{rtc::SdpType::Offer, s};
  };
  const std::pair<const char*, rtc::SessionDescription> cases[] = {
      {"no rtcp-mux", changed("a=rtcp-mux\r\n", "")},
      {"opus at another payload type", changed("a=rtpmap:111", "a=rtpmap:112")},
      {"opus mono", changed("opus/48000/2", "opus/48000")},
      {"a second media section", changed("a=rtpmap:111 opus/48000/2\r\n",
                                         "a=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n")},
      {"not SDP", {rtc::SdpType::Offer, "hello"}},
  };
  for (const auto& [name, description] : cases) {
    auto pc = must_build(std::make_shared<Recorder>());
    EXPECT_FALSE(pc->set_remote_description(description)) << name;
    EXPECT_FALSE(pc->create_answer()) << name;
  }
}

// Gathers with one STUN server; the local description afterwards holds every candidate.
void gather_with(const std::string& url, std::chrono::milliseconds within) {
  auto events = std::make_shared<Recorder>();
  auto pc = must_build(events, with_stun(url));
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(pc->gathering_state(), rtc::IceGatheringState::New);
  ASSERT_TRUE(pc->set_local_description(*offer));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(events->wait_gathered(12s)) << url << ": gathering must end well within the session's 15 s";
  EXPECT_LT(std::chrono::steady_clock::now() - started, within) << url;
  EXPECT_EQ(pc->gathering_state(), rtc::IceGatheringState::Complete);
  auto complete = pc->local_description();
  ASSERT_TRUE(complete);
  auto parsed = rtc::sdp::parse(complete->sdp);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_FALSE(parsed->audio.candidates.empty());
  EXPECT_TRUE(parsed->audio.end_of_candidates);
  for (const auto& c : parsed->audio.candidates) EXPECT_EQ(c.address.find(':'), std::string::npos) << "IPv4 only";
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(events->m);
  EXPECT_EQ(events->gathered, 1) << "complete is reported once";
  EXPECT_EQ(events->candidates.size(), parsed->audio.candidates.size());
  EXPECT_TRUE(events->candidate_errors.empty()) << url;
}

TEST(Connection, StunServerIsAskedFromEveryInterface) {
  auto outside = outside_address();
  if (!outside) GTEST_SKIP() << "no interface besides loopback to reach a STUN server from";
  StunResponder stun(*outside, true);
  gather_with("stun:" + address_text(*outside) + ":" + std::to_string(stun.port()), 2s);
  EXPECT_GT(stun.requests(), 0);
}

TEST(Connection, SilentStunServerStillEndsGathering) {
  auto outside = outside_address();
  if (!outside) GTEST_SKIP() << "no interface besides loopback to reach a STUN server from";
  StunResponder silent(*outside, false);
  gather_with("stun:" + address_text(*outside) + ":" + std::to_string(silent.port()), 12s);
  EXPECT_GT(silent.requests(), 1) << "requests are retransmitted";
}

TEST(Connection, LoopbackStunServerIsNotWaitedFor) {
  for (std::string host : {"127.0.0.1", "localhost"}) gather_with("stun:" + host + ":19302", 1s);
}

TEST(Connection, FingerprintThatDoesNotMatchFailsTheConnection) {
  auto ea = std::make_shared<Recorder>(), eb = std::make_shared<Recorder>();
  auto a = must_build(ea), b = must_build(eb);
  ASSERT_TRUE(a->add_track(call_track()) && b->add_track(call_track()));
  ASSERT_TRUE(a->set_local_description(*a->create_offer()));
  ASSERT_TRUE(ea->wait_gathered());
  ASSERT_TRUE(b->set_remote_description(*a->local_description()));
  ASSERT_TRUE(b->set_local_description(*b->create_answer()));
  ASSERT_TRUE(eb->wait_gathered());
  auto answer = *b->local_description();
  // A man in the middle would present its own certificate: here the answer names another one.
  auto at = answer.sdp.find("a=fingerprint:sha-256 ") + 22;
  answer.sdp[at] = answer.sdp[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(a->set_remote_description(answer));
  EXPECT_TRUE(ea->wait_state(rtc::PeerConnectionState::Failed, 10s));
  EXPECT_TRUE(eb->wait_state(rtc::PeerConnectionState::Failed, 10s));
  EXPECT_FALSE(a->srtp_profile());
}

}  // namespace
