// Session descriptions: the JSON form a poll entry carries, the SDP inside it
// and single candidate lines. What parses is written again and must parse again.
#include <cstdint>

#include "platform/rtc/description.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  std::string sdp(text);
  if (auto described = hl::rtc::parse_description_json(text)) {
    if (auto again = hl::rtc::from_json(hl::rtc::to_json(*described)); !again || again->sdp != described->sdp)
      fuzz::broken("description JSON round trip");
    sdp = described->sdp;
  }
  if (auto parsed = hl::rtc::sdp::parse(sdp)) {
    const std::string written = hl::rtc::sdp::write(*parsed);
    auto again = hl::rtc::sdp::parse(written);
    if (!again) fuzz::broken("written description does not parse");
    if (hl::rtc::sdp::write(*again) != written) fuzz::broken("description write not stable");
  }
  if (auto candidate = hl::rtc::sdp::parse_candidate(text)) {
    auto again = hl::rtc::sdp::parse_candidate(hl::rtc::sdp::write_candidate(*candidate));
    if (!again || again->address != candidate->address || again->port != candidate->port)
      fuzz::broken("candidate round trip");
  }
  return 0;
}
