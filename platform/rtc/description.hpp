// Session descriptions: the JSON form {"type", "sdp"} and the SDP of one bundled
// audio section, parsed and written only here. Parsing never trusts its input:
// anything malformed or out of range is an error value. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace hl::rtc {

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

std::string_view type_name(SdpType type);  // "offer", "answer"
// {"sdp": ..., "type": ...}
json::Value to_json(const SessionDescription& description);
// The object form; "type" must be "offer" or "answer" and "sdp" a string.
Result<SessionDescription> from_json(const json::Value& value);
// The same from JSON text.
Result<SessionDescription> parse_description_json(std::string_view text);

}  // namespace hl::rtc
