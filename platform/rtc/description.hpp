// Session descriptions: the JSON form {"type", "sdp"} and the SDP of one bundled
// audio section, parsed and written only here. Parsing never trusts its input:
// anything malformed or out of range is an error value. Thread-safe: no shared state.
#pragma once

#include <array>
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
// Reads the JSON text with the strict record reader: "type" ("offer" or "answer") and
// "sdp" (a string) each exactly once; other members are skipped.
Result<SessionDescription> parse_description_json(std::string_view text);

}  // namespace hl::rtc

namespace hl::rtc::sdp {

inline constexpr std::size_t kMaxSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxCandidates = 64;

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// One ICE candidate (RFC 8839). Only UDP candidates with IP address literals are kept.
struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::uint32_t priority = 0;
  std::string address;  // numeric IPv4 or IPv6
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::string related_address;
  std::uint16_t related_port = 0;
};

// The value of an a=candidate line (without "a=candidate:"), or "candidate:..." as
// trickled; refuses malformed fields. None for a well-formed one we cannot use (TCP, a
// host name such as an mDNS one).
Result<std::optional<Candidate>> parse_candidate(std::string_view text);
// "candidate:{foundation} {component} udp {priority} {address} {port} typ {type}[ raddr .. rport ..]"
std::string write_candidate(const Candidate& candidate);

enum class Setup { ActPass, Active, Passive };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

struct Fingerprint {
  std::array<std::uint8_t, 32> sha256{};
};
// "AB:CD:..." upper-case, 32 groups.
std::string write_fingerprint(const Fingerprint& fingerprint);

struct RtpMap {
  std::uint8_t payload_type = 0;
  std::string encoding;  // as written, e.g. "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 1;
};

struct SsrcEntry {
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string msid_stream, msid_track;
};

// The one audio section of a call.
struct AudioSection {
  std::string mid;
  std::vector<std::uint8_t> formats;  // payload types of the m-line
  std::vector<RtpMap> rtpmaps;
  Direction direction = Direction::SendRecv;
  bool rtcp_mux = false;
  std::string ice_ufrag, ice_pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
  std::string msid_stream, msid_track;  // a=msid
  std::vector<SsrcEntry> ssrcs;
};

struct Description {
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::vector<std::string> bundle;  // a=group:BUNDLE mids
  AudioSection audio;
  // Other media sections found (by kind), refused by the connection; kept for its error.
  std::vector<std::string> other_media;
};

// Parses the SDP text; session-level ICE credentials, fingerprint and setup are
// carried into the audio section when it has none of its own. Needs exactly one
// audio section with ICE credentials, a sha-256 fingerprint and a setup role.
Result<Description> parse(std::string_view text);
// Writes the description as CRLF-terminated SDP lines.
std::string write(const Description& description);

// The payload type of opus/48000/2 in the section, if any.
std::optional<std::uint8_t> opus_payload_type(const AudioSection& section);

}  // namespace hl::rtc::sdp
