// Two calls' media stacks in one process: offer, gathering, answer, ICE, DTLS and SRTP on
// loopback through the call's media engine, track and handler, then tone audio both ways
// through the real sender and receiver tasks, fed and drained through the queues (frames
// every 10 ms: faster than real time, well within the 100 ms limit).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/calls/loopback_pair.hpp"
#include "media_fakes.hpp"
#include "server/signal_stun.hpp"

namespace {

using namespace media_test;
using loopback_pair::Side;
namespace fs = std::filesystem;

constexpr int kFrames = 60;
constexpr std::uint16_t kDroppedFrom = 20, kDroppedTo = 22;  // lost on the way from A to B

// A path that loses a few packets: the write reports success, so the sender's sequence
// number advances and the far end sees a gap.
live_audio::RtpWrite lossy(live_audio::RtpWrite inner) {
  return [inner](std::vector<std::uint8_t> packet, live_audio::SendClaimPtr claim) -> hl::rt::Task<hl::Status> {
    auto rtp = hl::rtc::rtp::parse_rtp(packet);
    if (rtp && rtp->sequence >= kDroppedFrom && rtp->sequence <= kDroppedTo) co_return hl::Status{};
    co_return co_await inner(std::move(packet), std::move(claim));
  };
}

hl::rt::Task<hl::Status> call(Side& a, Side& b) {
  HL_CO_TRY(co_await loopback_pair::negotiate(a, b));
  co_return co_await loopback_pair::talk(a, b, lossy(live_audio::track_writer(a.track)),
                                         live_audio::track_writer(b.track), kFrames, 10ms);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoopbackCall, ToneAudioFlowsBothWaysThroughTheMediaTasks) {
  const fs::path data = fs::temp_directory_path() / ("hl-loopback-" + std::to_string(::getpid()));
  fs::remove_all(data);
  setenv("LOCALAPPDATA", data.c_str(), 1);

  // The call's STUN server, on loopback; when the port is taken (another test holds it)
  // gathering only takes longer.
  setenv("HEARTHLINE_STUN_HOST", "127.0.0.1", 1);
  auto stun = signal_stun::Responder::start("127.0.0.1", 19302);

  auto runtime = new_runtime(4);
  Side a, b;
  ASSERT_TRUE(loopback_pair::build_on(*runtime, a, b));
  auto status = runtime->block_on(call(a, b));
  ASSERT_TRUE(status) << status.error().display();
  for (auto* side : {&a, &b}) {
    auto e = side->errors.second.try_receive();
    EXPECT_FALSE(e.has_value()) << e.value();
  }

  // Stop as the session does: the stopped bit, then the tasks, then the records.
  a.control->stop();
  b.control->stop();
  { auto released = std::move(a.tasks); }
  { auto released = std::move(b.tasks); }
  runtime->block_on(a.pc->close());
  runtime->block_on(b.pc->close());
  { voice_call::Diagnostic record("loop-a", a.counts); }
  { voice_call::Diagnostic record("loop-b", b.counts); }
  voice_call::write_call_exit("loop-a", voice_call::kExitHangup, std::nullopt,
                              hl::rtc::state_name(voice_call::read_state(*a.signals.state)));

  const auto ca = a.counts->counts, cb = b.counts->counts;
  EXPECT_EQ(ca.sent, unsigned(kFrames));
  EXPECT_EQ(cb.sent, unsigned(kFrames));
  EXPECT_EQ(ca.capture_expired + ca.send_expired + ca.send_cancelled, 0u);
  // A's three lost packets are concealed at B; nothing is lost from B to A.
  const unsigned lost = kDroppedTo - kDroppedFrom + 1;
  EXPECT_EQ(cb.received, kFrames - lost);
  EXPECT_EQ(cb.concealed, lost);
  EXPECT_EQ(ca.received, unsigned(kFrames));
  EXPECT_EQ(ca.concealed, 0u);
  EXPECT_EQ(ca.duplicates_or_late + cb.duplicates_or_late, 0u);
  EXPECT_EQ(cb.decoded_samples, (kFrames - lost) * 960u);
  EXPECT_GT(cb.nonzero_samples, cb.decoded_samples / 2);

  // What each side heard is the other side's tone.
  ASSERT_GE(b.heard.size(), 40 * 960u);
  ASSERT_GE(a.heard.size(), 40 * 960u);
  std::vector<float> at_b(b.heard.begin() + 2 * 960, b.heard.begin() + 18 * 960);
  std::vector<float> at_a(a.heard.begin() + 2 * 960, a.heard.end());
  EXPECT_GT(tone_share(at_b, 440), 0.8);
  EXPECT_LT(tone_share(at_b, 660), 0.05);
  EXPECT_GT(tone_share(at_a, 660), 0.8);
  EXPECT_LT(tone_share(at_a, 440), 0.05);

  const fs::path folder = data / "Hearthline" / "Voice" / "Diagnostics";
  const auto record_b = read_file(folder / "loop-b.json");
  EXPECT_NE(record_b.find("\"concealed\": " + std::to_string(lost) + ",\n"), std::string::npos)
      << record_b;
  EXPECT_NE(record_b.find("\"received\": " + std::to_string(kFrames - lost) + ",\n"),
            std::string::npos);
  EXPECT_NE(read_file(folder / "loop-a.json").find("\"sent\": " + std::to_string(kFrames) + "\n"),
            std::string::npos);
  const auto exit_a = read_file(folder / "loop-a-exit.json");
  EXPECT_NE(exit_a.find("\"connection_state\": \"Closed\""), std::string::npos) << exit_a;
  fs::remove_all(data);
  unsetenv("LOCALAPPDATA");
  unsetenv("HEARTHLINE_STUN_HOST");
}

TEST(LoopbackCall, OfferCarriesOnlyOpus111WithoutParameters) {
  Side side;
  ASSERT_TRUE(side.build());
  auto offer = side.pc->create_offer();
  ASSERT_TRUE(offer) << offer.error().display();
  std::vector<std::string> rtpmaps, fmtps, feedback;
  std::istringstream lines(offer->sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=rtpmap:")) rtpmaps.push_back(line);
    if (line.starts_with("a=fmtp:")) fmtps.push_back(line);
    if (line.starts_with("a=rtcp-fb:")) feedback.push_back(line);
    if (line.starts_with("m=audio ")) {
      EXPECT_TRUE(line.ends_with(" 111")) << line;
    }
  }
  EXPECT_EQ(rtpmaps, std::vector<std::string>{"a=rtpmap:111 opus/48000/2"});
  EXPECT_TRUE(fmtps.empty());
  EXPECT_TRUE(feedback.empty());
  EXPECT_NE(offer->sdp.find("a=ssrc:324478056 "), std::string::npos);
  hl::rt::Runtime::create(1).value()->block_on(side.pc->close());
}

}  // namespace
