// Session descriptions: the JSON form, SDP round trips, a browser-style offer, and
// hostile input that must end as an error value.
#include <gtest/gtest.h>

#include "platform/rtc/description.hpp"

namespace {

namespace rtc = hl::rtc;
namespace sdp = hl::rtc::sdp;

sdp::Description sample() {
  sdp::Description d;
  d.session_id = 4611686018427387904ull;
  d.session_version = 2;
  d.bundle = {"0"};
  auto& a = d.audio;
  a.mid = "0";
  a.formats = {111};
  a.rtpmaps = {{111, "opus", 48000, 2}};
  a.rtcp_mux = true;
  a.ice_ufrag = "Ab3+";
  a.ice_pwd = "abcdefghijklmnopqrstuv/+";
  sdp::Fingerprint f;
  for (std::size_t i = 0; i < f.sha256.size(); ++i) f.sha256[i] = static_cast<std::uint8_t>(i * 7);
  a.fingerprint = f;
  a.setup = sdp::Setup::ActPass;
  a.msid_stream = "hearthline-q4m-stream";
  a.msid_track = "hearthline-q4m-track";
  a.ssrcs = {{0x13572468, "cname1", "hearthline-q4m-stream", "hearthline-q4m-track"}};
  a.candidates = {{"1", 1, 2130706431, "192.0.2.7", 50000, sdp::CandidateType::Host, "", 0},
                  {"2", 1, 1694498815, "198.51.100.9", 61000, sdp::CandidateType::ServerReflexive, "192.0.2.7", 50000}};
  a.end_of_candidates = true;
  return d;
}

TEST(Description, WrittenSdpParsesBackToTheSameEntries) {
  auto d = sample();
  std::string text = sdp::write(d);
  auto back = sdp::parse(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(sdp::write(*back), text);
  const auto& a = back->audio;
  EXPECT_EQ(back->session_id, d.session_id);
  EXPECT_EQ(back->bundle, std::vector<std::string>{"0"});
  EXPECT_EQ(a.ice_ufrag, "Ab3+");
  EXPECT_EQ(a.fingerprint->sha256, d.audio.fingerprint->sha256);
  EXPECT_EQ(a.setup, sdp::Setup::ActPass);
  ASSERT_EQ(a.candidates.size(), 2u);
  EXPECT_EQ(a.candidates[1].related_address, "192.0.2.7");
  EXPECT_EQ(a.candidates[1].type, sdp::CandidateType::ServerReflexive);
  ASSERT_EQ(a.ssrcs.size(), 1u);
  EXPECT_EQ(a.ssrcs[0].ssrc, 0x13572468u);
  EXPECT_EQ(sdp::opus_payload_type(a), 111);
  // The one codec line: Opus 111 at 48000 Hz, 2 channels, no format parameters.
  EXPECT_NE(text.find("m=audio 50000 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  EXPECT_EQ(text.find("a=fmtp"), std::string::npos);
  EXPECT_NE(text.find("a=fingerprint:sha-256 00:07:0E:15:"), std::string::npos);
}

TEST(Description, BrowserStyleOfferWithSessionLevelValuesAndExtras) {
  const std::string offer =
      "v=0\r\no=- 8135272781290938491 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS s1\r\n"
      "a=ice-ufrag:wXyZ\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
      "a=fingerprint:SHA-256 " + sdp::write_fingerprint({}) + "\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=candidate:1 1 udp 2113937151 192.0.2.2 40000 typ host generation 0 network-cost 999\r\n"
      "a=candidate:2 1 tcp 1518280447 192.0.2.2 9 typ host tcptype active generation 0\r\n"
      "a=candidate:3 1 udp 2113939711 5f1c2a9e-0000-4000-8000-000000000000.local 40001 typ host\r\n"
      "a=ice-options:trickle\r\na=setup:actpass\r\na=mid:0\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=sendrecv\r\na=msid:s1 t1\r\n"
      "a=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:63 red/48000/2\r\na=rtpmap:9 G722/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=ssrc:1001 cname:abc\r\na=ssrc:1001 msid:s1 t1\r\n";
  auto d = sdp::parse(offer);
  ASSERT_TRUE(d) << d.error().display();
  const auto& a = d->audio;
  EXPECT_EQ(a.ice_ufrag, "wXyZ");
  EXPECT_EQ(a.setup, sdp::Setup::ActPass);
  EXPECT_TRUE(a.fingerprint.has_value());
  ASSERT_EQ(a.candidates.size(), 1u) << "TCP and mDNS candidates are skipped";
  EXPECT_EQ(a.candidates[0].port, 40000);
  EXPECT_EQ(a.msid_stream, "s1");
  EXPECT_EQ(sdp::opus_payload_type(a), 111);
  EXPECT_TRUE(a.rtcp_mux);
}

TEST(Description, HostileOrMalformedSdpIsAnError) {
  std::string good = sdp::write(sample());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"no version", good.substr(5)},
      {"garbage", "v=0\r\nhello world\r\n"},
      {"no audio section", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"too large", good + std::string(70000, 'a')},
      {"line too long", good + "a=x:" + std::string(5000, 'b') + "\r\n"},
      {"control character", replace("a=mid:0", std::string("a=mid:0\x01", 8))},
      {"short ufrag", replace("a=ice-ufrag:Ab3+", "a=ice-ufrag:Ab")},
      {"ufrag with spaces", replace("a=ice-ufrag:Ab3+", "a=ice-ufrag:Ab 3+x")},
      {"short pwd", replace("a=ice-pwd:abcdefghijklmnopqrstuv/+", "a=ice-pwd:abc")},
      {"no ICE credentials", replace("a=ice-ufrag:Ab3+\r\n", "")},
      {"fingerprint too short", replace("a=fingerprint:sha-256 00:07:", "a=fingerprint:sha-256 07:")},
      {"fingerprint not hex", replace("a=fingerprint:sha-256 00:", "a=fingerprint:sha-256 0G:")},
      {"only a sha-1 fingerprint", replace("a=fingerprint:sha-256", "a=fingerprint:sha-1")},
      {"no setup", replace("a=setup:actpass\r\n", "")},
      {"setup holdconn", replace("a=setup:actpass", "a=setup:holdconn")},
      {"no mid", replace("a=mid:0\r\n", "")},
      {"payload type too large", replace("SAVPF 111", "SAVPF 1111")},
      {"payload type not a number", replace("SAVPF 111", "SAVPF x")},
      {"port too large", replace("m=audio 50000", "m=audio 70000")},
      {"not SRTP", replace("UDP/TLS/RTP/SAVPF", "RTP/AVP")},
      {"rtpmap without rate", replace("opus/48000/2", "opus")},
      {"rtpmap zero rate", replace("opus/48000/2", "opus/0/2")},
      {"rtpmap huge rate", replace("opus/48000/2", "opus/99999999999/2")},
      {"candidate too few fields", replace("a=candidate:1 1 udp", "a=candidate:1 1")},
      {"candidate port too large", replace("192.0.2.7 50000", "192.0.2.7 65536")},
      {"candidate port zero", replace("192.0.2.7 50000", "192.0.2.7 0")},
      {"candidate priority overflow", replace("2130706431", "99999999999")},
      {"candidate negative component", replace("a=candidate:1 1 ", "a=candidate:1 -1 ")},
      {"candidate unknown type", replace("typ host", "typ bogus")},
      {"candidate odd extension", replace("typ host", "typ host generation")},
      {"candidate bad raddr", replace("raddr 192.0.2.7", "raddr not-an-ip")},
      {"origin overflow", replace("o=- 4611686018427387904", "o=- 99999999999999999999999")},
      {"17 bundled mids", replace("a=group:BUNDLE 0", "a=group:BUNDLE 0 1 2 3 4 5 6 7 8 9 a b c d e f g")},
      {"17 bundled mids over two lines",
       replace("a=group:BUNDLE 0", "a=group:BUNDLE 0 1 2 3 4 5 6 7 8\r\na=group:BUNDLE 9 a b c d e f g")},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse(c.text);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(Description, TooManyCandidatesIsAnError) {
  auto d = sample();
  std::string text = sdp::write(d);
  std::string many;
  for (int i = 0; i < 70; ++i) many += "a=candidate:9 1 udp 1 192.0.2.1 " + std::to_string(1000 + i) + " typ host\r\n";
  text.insert(text.find("a=end-of-candidates"), many);
  EXPECT_FALSE(sdp::parse(text));
}

TEST(Description, CandidateLines) {
  struct Case {
    const char* text;
    bool ok;
    bool unusable;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.7 50000 typ host", true, false},
      {"a=candidate:1 1 UDP 2130706431 192.0.2.7 50000 typ host generation 0", true, false},
      {"candidate:1 1 udp 1 2001:db8::1 50000 typ host", true, false},
      {"candidate:1 1 udp 1 192.0.2.7 50000 typ srflx raddr 0.0.0.0 rport 0", true, false},
      {"candidate:1 1 tcp 1 192.0.2.7 9 typ host tcptype active", false, true},
      {"candidate:1 1 udp 1 abc.local 50000 typ host", false, true},
      {"candidate:1 1 udp 1 192.0.2.7 50000 typ", false, false},
      {"candidate:1 1 udp 1 192.0.2.7 50000 type host", false, false},
      {"candidate:1 300 udp 1 192.0.2.7 50000 typ host", false, false},
      {"candidate:f\x01 1 udp 1 192.0.2.7 50000 typ host", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse_candidate(c.text);
    EXPECT_EQ(r.ok() && r->has_value(), c.ok) << c.text;
    EXPECT_EQ(r.ok() && !r->has_value(), c.unusable) << c.text;
  }
  auto r = sdp::parse_candidate("candidate:7 1 udp 99 192.0.2.7 1234 typ srflx raddr 10.0.0.1 rport 5");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(sdp::write_candidate(**r), "candidate:7 1 udp 99 192.0.2.7 1234 typ srflx raddr 10.0.0.1 rport 5");
}

TEST(Description, JsonForm) {
  rtc::SessionDescription d{rtc::SdpType::Answer, "v=0\r\n"};
  auto v = rtc::to_json(d);
  EXPECT_EQ(v.dump(), R"({"sdp":"v=0\r\n","type":"answer"})");
  auto back = rtc::parse_description_json(v.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, rtc::SdpType::Answer);
  EXPECT_EQ(back->sdp, "v=0\r\n");
  auto browser = rtc::parse_description_json(R"({"type": "offer", "sdp": "v=0\r\n", "extra": 1})");
  ASSERT_TRUE(browser) << "members in any order, unknown ones skipped";
  EXPECT_EQ(browser->type, rtc::SdpType::Offer);
  for (const char* bad : {"", "{", "[]", "null", R"({"type":"offer"})", R"({"sdp":"v=0"})",
                          R"({"type":"pranswer","sdp":"v=0"})", R"({"type":1,"sdp":"v=0"})",
                          R"({"type":"offer","sdp":["v=0"]})", R"({"type":"offer","sdp":"v=0","type":"answer"})",
                          R"({"type":"offer","sdp":"v=0"} x)", "{\"type\":\"offer\",\"sdp\":\"\xff\"}"}) {
    EXPECT_FALSE(rtc::parse_description_json(bad)) << bad;
  }
}

}  // namespace
