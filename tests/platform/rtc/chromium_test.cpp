// Calls between our peer connection and Chromium's WebRTC, once with each side
// offering: ICE, DTLS and SRTP must complete and audio packets flow both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/rtc/description.hpp"
#include "tests/platform/rtc/chromium.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"

namespace {

using namespace rtc_test;

const char* const kPageScript = R"JS(
window.hl = {
  async setup() {
    const pc = new RTCPeerConnection({iceServers: []});
    window.pc = pc;
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({audio: true});
    } catch (e) {
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const dst = ctx.createMediaStreamDestination();
      osc.connect(dst);
      osc.start();
      stream = dst.stream;
    }
    for (const t of stream.getAudioTracks()) pc.addTrack(t, stream);
    return true;
  },
  gathered() {
    return new Promise(done => {
      if (pc.iceGatheringState === 'complete') return done();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') done();
      });
    });
  },
  async offer() {
    await pc.setLocalDescription(await pc.createOffer());
    await hl.gathered();
    return JSON.stringify(pc.localDescription);
  },
  async answer(offer) {
    await pc.setRemoteDescription(JSON.parse(offer));
    await pc.setLocalDescription(await pc.createAnswer());
    await hl.gathered();
    return JSON.stringify(pc.localDescription);
  },
  async accept(answer) {
    await pc.setRemoteDescription(JSON.parse(answer));
    return true;
  },
  async connected(ms) {
    const end = Date.now() + ms;
    while (pc.connectionState !== 'connected') {
      if (Date.now() > end || pc.connectionState === 'failed') return pc.connectionState;
      await new Promise(r => setTimeout(r, 50));
    }
    return 'connected';
  },
  async reports(ms) {
    const end = Date.now() + ms;
    for (;;) {
      const stats = await pc.getStats();
      const found = {sender: false, receiver: false};
      stats.forEach(s => {
        if (s.type === 'remote-outbound-rtp') found.sender = true;
        if (s.type === 'remote-inbound-rtp') found.receiver = true;
      });
      if ((found.sender && found.receiver) || Date.now() > end) return found;
      await new Promise(r => setTimeout(r, 100));
    }
  },
  async received(ms) {
    const end = Date.now() + ms;
    for (;;) {
      const stats = await pc.getStats();
      let n = 0;
      stats.forEach(s => { if (s.type === 'inbound-rtp' && s.kind === 'audio') n = s.packetsReceived; });
      if (n > 0 || Date.now() > end) return n;
      await new Promise(r => setTimeout(r, 100));
    }
  },
};
true;
)JS";

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// Sends Opus silence frames (20 ms each) on the track until stopped.
class Sender {
 public:
  explicit Sender(std::shared_ptr<rtc::LocalTrack> track)
      : thread_([this, track] {
          std::uint16_t seq = 0;
          std::uint32_t ts = 0;
          while (!stop_) {
            auto packet = rtp_packet(seq++, ts, kCallSsrc, 0);
            packet.insert(packet.end(), {0xf8, 0xff, 0xfe});
            ts += 960;
            if (!run(track->write_rtp(packet))) failed_ = true;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Sender() {
    stop_ = true;
    thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

class ChromiumCall : public ::testing::Test {
 protected:
  // Each call offers one SRTP profile, so that Chromium is tried with both.
  void start(rtc::SrtpProfile only) {
    profile = only;
    auto started = Chromium::start(20s);
    ASSERT_TRUE(started) << started.error().display();
    browser = std::move(*started);
    auto script = browser->evaluate(kPageScript, 5s);
    ASSERT_TRUE(script) << script.error().display();
    auto setup = browser->evaluate("hl.setup()", 10s);
    ASSERT_TRUE(setup) << setup.error().display() << "\n" << browser->log();
    rtc::Configuration config;
    config.srtp_profiles = {only};
    auto built = build(events, config);
    ASSERT_TRUE(built) << built.error().display();
    pc = *built;
    ASSERT_TRUE(pc->add_track(track));
  }

  void TearDown() override {
    if (pc) run(pc->close());
  }

  // Both sides connected, then audio both ways: Chromium counts our packets and we read its own.
  void expect_audio_both_ways() {
    ASSERT_TRUE(events->wait_state(rtc::PeerConnectionState::Connected, 15s))
        << "our state: " << rtc::state_name(pc->connection_state()) << "\n"
        << browser->log();
    auto state = browser->evaluate("hl.connected(10000)", 12s);
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(*state, "connected");
    EXPECT_EQ(pc->srtp_profile(), profile);
    Sender sender(track);
    auto received = browser->evaluate("hl.received(8000)", 10s);
    ASSERT_TRUE(received) << received.error().display();
    EXPECT_GT(received->get<int>(), 0) << "Chromium received none of our RTP packets";
    EXPECT_FALSE(sender.failed());

    auto remote = events->wait_track(5s);
    ASSERT_TRUE(remote) << "no RTP from Chromium";
    auto event = run(remote->read(2000ms));
    auto* packet = std::get_if<rtc::RtpPacket>(&event);
    ASSERT_TRUE(packet);
    ASSERT_GE(packet->bytes.size(), 13u);
    EXPECT_EQ(packet->bytes[1] & 0x7f, 111) << "Opus payload type";

    // Chromium read our RTCP: a sender report about our stream, a receiver report about its own.
    auto reports = browser->evaluate("hl.reports(5000)", 7s);
    ASSERT_TRUE(reports) << reports.error().display();
    EXPECT_TRUE((*reports)["sender"].get<bool>()) << "no sender report understood";
    EXPECT_TRUE((*reports)["receiver"].get<bool>()) << "no receiver report understood";
  }

  rtc::SrtpProfile profile{};
  std::unique_ptr<Chromium> browser;
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::LocalTrack> track = call_track();
};

TEST_F(ChromiumCall, WeOfferChromiumAnswers) {
  ASSERT_NO_FATAL_FAILURE(start(rtc::SrtpProfile::Aes128CmSha1_80));
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc->set_local_description(*offer));
  ASSERT_TRUE(events->wait_gathered());
  auto complete = pc->local_description();
  ASSERT_TRUE(complete);
  auto answer = browser->evaluate("hl.answer(" + quoted(rtc::to_json(*complete).dump()) + ")", 15s);
  ASSERT_TRUE(answer) << answer.error().display() << "\n" << complete->sdp;
  auto parsed = rtc::parse_description_json(answer->get<std::string>());
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->type, rtc::SdpType::Answer);
  auto applied = pc->set_remote_description(*parsed);
  ASSERT_TRUE(applied) << applied.error().display() << "\n" << parsed->sdp;
  expect_audio_both_ways();
}

TEST_F(ChromiumCall, ChromiumOffersWeAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(rtc::SrtpProfile::AeadAes128Gcm));
  auto offer = browser->evaluate("hl.offer()", 15s);
  ASSERT_TRUE(offer) << offer.error().display();
  auto parsed = rtc::parse_description_json(offer->get<std::string>());
  ASSERT_TRUE(parsed) << parsed.error().display();
  auto applied = pc->set_remote_description(*parsed);
  ASSERT_TRUE(applied) << applied.error().display() << "\n" << parsed->sdp;
  auto answer = pc->create_answer();
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(pc->set_local_description(*answer));
  ASSERT_TRUE(events->wait_gathered());
  auto complete = pc->local_description();
  ASSERT_TRUE(complete);
  auto accepted = browser->evaluate("hl.accept(" + quoted(rtc::to_json(*complete).dump()) + ")", 10s);
  ASSERT_TRUE(accepted) << accepted.error().display() << "\n" << complete->sdp;
  expect_audio_both_ways();
}

}  // namespace
