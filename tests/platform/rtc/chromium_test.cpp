// Calls between our peer connection and Chromium's WebRTC, once with each side
// offering: ICE, DTLS and SRTP must complete, and a tone sent each way must be heard
// at its frequency on the other side (ours at 440 Hz, Chromium's at 880 Hz).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "calls/opus_codec.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/rtp.hpp"
#include "tests/calls/media_fakes.hpp"
#include "tests/platform/rtc/chromium.hpp"
#include "tests/platform/rtc/rtc_fixture.hpp"

namespace {

using namespace rtc_test;

const char* const kPageScript = R"JS(
window.hl = {
  async setup() {
    const pc = new RTCPeerConnection({iceServers: []});
    window.pc = pc;
    window.ctx = new AudioContext({sampleRate: 48000});
    await ctx.resume();
    const osc = ctx.createOscillator();
    osc.frequency.value = 880;
    const dst = ctx.createMediaStreamDestination();
    osc.connect(dst);
    osc.start();
    for (const t of dst.stream.getAudioTracks()) pc.addTrack(t, dst.stream);
    pc.addEventListener('track', e => { window.remote = e.streams[0] || new MediaStream([e.track]); });
    return true;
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
  // The strongest frequency of what arrives on the remote track, once it is near `hz`
  // and loud enough, or the last one seen when the time runs out.
  async heard(hz, ms) {
    const end = Date.now() + ms;
    const pause = () => new Promise(r => setTimeout(r, 100));
    while (!window.remote && Date.now() < end) await pause();
    if (!window.remote) return -1;
    // Chromium pulls remote audio into Web Audio only while a media element plays it.
    const element = new Audio();
    element.muted = true;
    element.srcObject = window.remote;
    element.play().catch(() => {});
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    ctx.createMediaStreamSource(window.remote).connect(analyser);
    const bins = new Float32Array(analyser.frequencyBinCount);
    let found = -1;
    while (Date.now() < end) {
      await pause();
      analyser.getFloatFrequencyData(bins);
      let k = 1;
      for (let i = 2; i < bins.length; ++i) if (bins[i] > bins[k]) k = i;
      found = k * ctx.sampleRate / analyser.fftSize;
      if (bins[k] > -50 && Math.abs(found - hz) < 20) break;
    }
    return found;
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

constexpr double kOurTone = 440, kChromiumTone = 880;

// Sends a 440 Hz tone as Opus frames of 20 ms on the track until stopped.
class Sender {
 public:
  explicit Sender(std::shared_ptr<rtc::LocalTrack> track)
      : thread_([this, track] {
          auto encoder = opus_codec::Encoder::create();
          if (!encoder) {
            failed_ = true;
            return;
          }
          std::vector<std::uint8_t> out(4000);
          std::uint16_t seq = 0;
          for (std::uint32_t ts = 0; !stop_; ts += 960) {
            auto n = encoder->encode(media_test::tone(kOurTone, 960, ts), out);
            if (!n) failed_ = true;
            auto packet = rtc::rtp::build_rtp(rtc::rtp::kOpusPayloadType, seq++, ts, kCallSsrc,
                                              std::span(out.data(), n ? *n : 0));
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
    auto signalling = browser->evaluate(kSignallingScript, 5s);
    ASSERT_TRUE(signalling) << signalling.error().display();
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

  // Both sides connected, then audio both ways: each side hears the other's tone.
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
    auto heard = browser->evaluate("hl.heard(" + std::to_string(kOurTone) + ", 8000)", 10s);
    ASSERT_TRUE(heard) << heard.error().display();
    EXPECT_NEAR(heard->get<double>(), kOurTone, 20) << "the frequency Chromium heard from us";
    EXPECT_FALSE(sender.failed());

    auto remote = events->wait_track(5s);
    ASSERT_TRUE(remote) << "no RTP from Chromium";
    std::vector<float> samples = decode(*remote);
    ASSERT_GE(samples.size(), 48000u / 2) << "half a second of Chromium's audio";
    EXPECT_GT(media_test::tone_share(samples, kChromiumTone), 0.5) << "Chromium's tone";
    EXPECT_LT(media_test::tone_share(samples, kOurTone), 0.05);

    // Chromium read our RTCP: a sender report about our stream, a receiver report about its own.
    auto reports = browser->evaluate("hl.reports(5000)", 7s);
    ASSERT_TRUE(reports) << reports.error().display();
    EXPECT_TRUE((*reports)["sender"].get<bool>()) << "no sender report understood";
    EXPECT_TRUE((*reports)["receiver"].get<bool>()) << "no receiver report understood";
  }

  // A second of Chromium's audio after its first packets (Opus, payload type 111).
  static std::vector<float> decode(rtc::RemoteTrack& remote) {
    auto decoder = opus_codec::Decoder::create();
    std::vector<float> samples, buffer(5760);
    for (int i = 0; decoder && i < 75; ++i) {
      auto event = run(remote.read(2000ms));
      auto* packet = std::get_if<rtc::RtpPacket>(&event);
      if (!packet) break;
      auto rtp = rtc::rtp::parse_rtp(packet->bytes);
      EXPECT_TRUE(rtp && rtp->payload_type == rtc::rtp::kOpusPayloadType) << "Opus payload type";
      if (!rtp) continue;
      auto n = decoder->decode(std::span(packet->bytes).subspan(rtp->header_size, rtp->payload_size), buffer);
      if (n && i >= 25) samples.insert(samples.end(), buffer.begin(), buffer.begin() + long(*n));
    }
    return samples;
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
