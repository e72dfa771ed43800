#include "platform/rtc/description.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace hl::rtc {

std::string_view type_name(SdpType type) { return type == SdpType::Offer ? "offer" : "answer"; }

json::Value to_json(const SessionDescription& description) {
  json::Value v = json::Value::object();
  v["sdp"] = description.sdp;
  v["type"] = std::string(type_name(description.type));
  return v;
}

Result<SessionDescription> parse_description_json(std::string_view text) {
  if (text.size() > 2 * sdp::kMaxSdpBytes) return Error::other("Session description too large");
  HL_TRY_ASSIGN(auto tree, json::parse_tree(text));
  HL_TRY_ASSIGN(auto record, json::Record::open(tree, "RTCSessionDescription", {"type", "sdp"}));
  HL_TRY_ASSIGN(auto type, record.text("type"));
  HL_TRY_ASSIGN(auto sdp, record.text("sdp"));
  SessionDescription d;
  if (type == "offer") {
    d.type = SdpType::Offer;
  } else if (type == "answer") {
    d.type = SdpType::Answer;
  } else {
    return Error::other("Unsupported session description type");
  }
  if (sdp.size() > sdp::kMaxSdpBytes) return Error::other("Session description too large");
  d.sdp = std::move(sdp);
  return d;
}

}  // namespace hl::rtc

namespace hl::rtc::sdp {

namespace {

constexpr std::size_t kMaxLines = 4000;
constexpr std::size_t kMaxLine = 4096;

Error bad(std::string_view what) { return Error::other("Invalid session description: " + std::string(what)); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// Space-separated tokens; runs of spaces count as one.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto t : split(s, ' '))
    if (!t.empty()) out.push_back(t);
  return out;
}

template <class T>
std::optional<T> number(std::string_view s, T max = std::numeric_limits<T>::max()) {
  T v{};
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

bool ice_chars(std::string_view s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '+' || c == '/')) return false;
  return true;
}

// Printable ASCII without spaces.
bool token_chars(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return !s.empty();
}

bool equals_lower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  return true;
}

bool ip_literal(std::string_view s) {
  if (s.size() >= INET6_ADDRSTRLEN) return false;
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::string_view type_text(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

Result<Fingerprint> parse_fingerprint(std::string_view hex) {
  auto parts = split(hex, ':');
  if (parts.size() != 32) return bad("fingerprint");
  Fingerprint f;
  for (std::size_t i = 0; i < 32; ++i) {
    if (parts[i].size() != 2) return bad("fingerprint");
    unsigned v = 0;
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + 2, v, 16);
    if (ec != std::errc() || end != parts[i].data() + 2) return bad("fingerprint");
    f.sha256[i] = static_cast<std::uint8_t>(v);
  }
  return f;
}

std::string_view direction_text(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "sendrecv";
}

std::string_view setup_text(Setup s) {
  switch (s) {
    case Setup::ActPass: return "actpass";
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
  }
  return "actpass";
}

// What a section collects while its lines are read; session-level values fill gaps.
struct Collected {
  std::string ice_ufrag, ice_pwd;
  std::optional<Fingerprint> fingerprint;
  bool other_fingerprint = false;
  std::optional<Setup> setup;
};

struct Parser {
  Description d;
  Collected session;
  Collected media;
  enum class Where { Session, Audio, Other } where = Where::Session;
  bool have_audio = false;

  Collected& here() { return where == Where::Session ? session : media; }

  Status media_line(std::string_view v) {
    auto t = tokens(v);
    if (t.size() < 3) return bad("m-line");
    if (t[0] != "audio" || have_audio) {
      where = Where::Other;
      d.other_media.emplace_back(t[0].substr(0, 32));
      return {};
    }
    if (!number<std::uint16_t>(t[1].substr(0, t[1].find('/')))) return bad("m-line port");
    if (t[2].find("RTP/SAVPF") == std::string_view::npos) return bad("m-line protocol");
    if (t.size() > 3 + 128) return bad("m-line formats");
    for (std::size_t i = 3; i < t.size(); ++i) {
      auto pt = number<std::uint8_t>(t[i], 127);
      if (!pt) return bad("m-line format");
      d.audio.formats.push_back(*pt);
    }
    where = Where::Audio;
    have_audio = true;
    return {};
  }

  Status ice_attribute(std::string_view name, std::string_view value) {
    auto& c = here();
    if (name == "ice-ufrag") {
      if (value.size() < 4 || value.size() > 256 || !ice_chars(value)) return bad("ice-ufrag");
      c.ice_ufrag = value;
    } else if (name == "ice-pwd") {
      if (value.size() < 22 || value.size() > 256 || !ice_chars(value)) return bad("ice-pwd");
      c.ice_pwd = value;
    } else if (name == "fingerprint") {
      auto sp = value.find(' ');
      if (sp == std::string_view::npos) return bad("fingerprint");
      if (!equals_lower(value.substr(0, sp), "sha-256")) {
        c.other_fingerprint = true;
        return {};
      }
      HL_TRY_ASSIGN(c.fingerprint, parse_fingerprint(value.substr(sp + 1)));
    } else if (name == "setup") {
      if (value == "actpass") c.setup = Setup::ActPass;
      else if (value == "active") c.setup = Setup::Active;
      else if (value == "passive") c.setup = Setup::Passive;
      else return bad("setup");
    }
    return {};
  }

  Status media_attribute(std::string_view name, std::string_view value, bool has_value) {
    auto& a = d.audio;
    if (name == "mid") {
      if (!token_chars(value) || value.size() > 32) return bad("mid");
      a.mid = value;
    } else if (name == "rtpmap") {
      auto t = tokens(value);
      if (t.size() != 2) return bad("rtpmap");
      auto pt = number<std::uint8_t>(t[0], 127);
      auto parts = split(t[1], '/');
      if (!pt || parts.size() < 2 || parts.size() > 3 || !token_chars(parts[0]) || parts[0].size() > 32)
        return bad("rtpmap");
      RtpMap m{*pt, std::string(parts[0]), 0, 1};
      auto rate = number<std::uint32_t>(parts[1]);
      if (!rate || *rate == 0) return bad("rtpmap clock rate");
      m.clock_rate = *rate;
      if (parts.size() == 3) {
        auto ch = number<std::uint16_t>(parts[2], 255);
        if (!ch || *ch == 0) return bad("rtpmap channels");
        m.channels = *ch;
      }
      if (a.rtpmaps.size() >= 128) return bad("too many rtpmap lines");
      a.rtpmaps.push_back(std::move(m));
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
      a.direction = name == "sendrecv"   ? Direction::SendRecv
                    : name == "sendonly" ? Direction::SendOnly
                    : name == "recvonly" ? Direction::RecvOnly
                                         : Direction::Inactive;
    } else if (name == "rtcp-mux") {
      a.rtcp_mux = true;
    } else if (name == "candidate" && has_value) {
      HL_TRY_ASSIGN(auto c, parse_candidate(value));
      if (!c) return {};
      if (a.candidates.size() >= kMaxCandidates) return bad("too many candidates");
      a.candidates.push_back(std::move(*c));
    } else if (name == "end-of-candidates") {
      a.end_of_candidates = true;
    } else if (name == "msid") {
      auto t = tokens(value);
      if (t.empty() || t.size() > 2 || !token_chars(t[0]) || t[0].size() > 64) return bad("msid");
      a.msid_stream = t[0];
      if (t.size() == 2) {
        if (t[1].size() > 64) return bad("msid");
        a.msid_track = t[1];
      }
    } else if (name == "ssrc") {
      return ssrc_attribute(value);
    }
    return {};
  }

  Status ssrc_attribute(std::string_view value) {
    auto sp = value.find(' ');
    auto id = number<std::uint32_t>(value.substr(0, sp));
    if (!id) return bad("ssrc");
    auto& list = d.audio.ssrcs;
    SsrcEntry* entry = nullptr;
    for (auto& e : list)
      if (e.ssrc == *id) entry = &e;
    if (!entry) {
      if (list.size() >= 16) return bad("too many ssrc entries");
      entry = &list.emplace_back(SsrcEntry{*id, {}, {}, {}});
    }
    if (sp == std::string_view::npos) return {};
    auto attr = value.substr(sp + 1);
    if (attr.starts_with("cname:")) {
      auto cname = attr.substr(6);
      if (!token_chars(cname) || cname.size() > 255) return bad("ssrc cname");
      entry->cname = cname;
    } else if (attr.starts_with("msid:")) {
      auto t = tokens(attr.substr(5));
      if (t.empty() || t.size() > 2 || t[0].size() > 64 || (t.size() == 2 && t[1].size() > 64))
        return bad("ssrc msid");
      entry->msid_stream = t[0];
      if (t.size() == 2) entry->msid_track = t[1];
    }
    return {};
  }

  Status attribute(std::string_view v) {
    auto colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
    if (where == Where::Other) return {};
    if (name == "group") {
      auto t = tokens(value);
      if (where != Where::Session || t.empty()) return bad("group");
      if (t[0] == "BUNDLE") {
        // At most 16 bundled mids in all, however many group lines carry them,
        // so that what is read can be written as one line and read again.
        if (d.bundle.size() + t.size() > 17) return bad("group");
        for (std::size_t i = 1; i < t.size(); ++i) d.bundle.emplace_back(t[i]);
      }
      return {};
    }
    if (name == "ice-ufrag" || name == "ice-pwd" || name == "fingerprint" || name == "setup")
      return ice_attribute(name, value);
    if (where == Where::Audio) return media_attribute(name, value, colon != std::string_view::npos);
    return {};
  }

  Status origin(std::string_view v) {
    auto t = tokens(v);
    if (t.size() != 6) return bad("origin");
    auto id = number<std::uint64_t>(t[1]);
    auto version = number<std::uint64_t>(t[2]);
    if (!id || !version) return bad("origin");
    d.session_id = *id;
    d.session_version = *version;
    return {};
  }

  Status line(std::string_view l) {
    if (l.size() < 2 || l[1] != '=' || l[0] < 'a' || l[0] > 'z') return bad("line");
    auto v = l.substr(2);
    for (unsigned char c : v)
      if (c < 0x20 && c != '\t') return bad("control character");
    switch (l[0]) {
      case 'o': return where == Where::Session ? origin(v) : Status{};
      case 'm': return media_line(v);
      case 'a': return attribute(v);
      default: return {};
    }
  }

  Result<Description> finish() {
    if (!have_audio) return bad("no audio section");
    auto& a = d.audio;
    if (a.mid.empty()) return bad("audio section has no mid");
    a.ice_ufrag = media.ice_ufrag.empty() ? session.ice_ufrag : media.ice_ufrag;
    a.ice_pwd = media.ice_pwd.empty() ? session.ice_pwd : media.ice_pwd;
    a.fingerprint = media.fingerprint ? media.fingerprint : session.fingerprint;
    a.setup = media.setup ? media.setup : session.setup;
    if (a.ice_ufrag.empty() || a.ice_pwd.empty()) return bad("no ICE credentials");
    if (!a.fingerprint) return bad("no sha-256 fingerprint");
    if (!a.setup) return bad("no setup role");
    return std::move(d);
  }
};

}  // namespace

Result<std::optional<Candidate>> parse_candidate(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.size() > 1024) return bad("candidate too long");
  auto t = tokens(text);
  if (t.size() < 8 || t[6] != "typ" || (t.size() - 8) % 2 != 0) return bad("candidate");
  Candidate c;
  if (t[0].size() > 32 || !ice_chars(t[0])) return bad("candidate foundation");
  c.foundation = t[0];
  auto component = number<std::uint32_t>(t[1], 256);
  auto priority = number<std::uint32_t>(t[3]);
  auto port = number<std::uint16_t>(t[5]);
  if (!component || *component == 0 || !priority || !port) return bad("candidate");
  c.component = *component;
  c.priority = *priority;
  c.port = *port;
  if (t[4].size() > 255 || !token_chars(t[4])) return bad("candidate address");
  if (t[7] == "host") c.type = CandidateType::Host;
  else if (t[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (t[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (t[7] == "relay") c.type = CandidateType::Relay;
  else return bad("candidate type");
  for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "raddr") {
      if (!ip_literal(t[i + 1])) return bad("candidate raddr");
      c.related_address = t[i + 1];
    } else if (t[i] == "rport") {
      auto rp = number<std::uint16_t>(t[i + 1]);
      if (!rp) return bad("candidate rport");
      c.related_port = *rp;
    }
  }
  if (!equals_lower(t[2], "udp")) return std::optional<Candidate>();
  if (*port == 0) return bad("candidate port");
  if (!ip_literal(t[4])) return std::optional<Candidate>();
  c.address = t[4];
  return c;
}

std::string write_candidate(const Candidate& c) {
  std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " udp " +
                  std::to_string(c.priority) + " " + c.address + " " + std::to_string(c.port) + " typ " +
                  std::string(type_text(c.type));
  if (c.type != CandidateType::Host && !c.related_address.empty())
    s += " raddr " + c.related_address + " rport " + std::to_string(c.related_port);
  return s;
}

std::string write_fingerprint(const Fingerprint& f) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < f.sha256.size(); ++i) {
    if (i) s += ':';
    s += hex[f.sha256[i] >> 4];
    s += hex[f.sha256[i] & 15];
  }
  return s;
}

std::optional<std::uint8_t> opus_payload_type(const AudioSection& section) {
  for (const auto& m : section.rtpmaps) {
    if (!equals_lower(m.encoding, "opus") || m.clock_rate != 48000 || m.channels != 2) continue;
    for (auto f : section.formats)
      if (f == m.payload_type) return m.payload_type;
  }
  return std::nullopt;
}

Result<Description> parse(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return bad("too large");
  if (!text.starts_with("v=0")) return bad("no version line");
  Parser p;
  std::size_t count = 0;
  for (auto l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if (++count > kMaxLines) return bad("too many lines");
    if (l.size() > kMaxLine) return bad("line too long");
    HL_TRY(p.line(l));
  }
  return p.finish();
}

std::string write(const Description& d) {
  const auto& a = d.audio;
  std::string s;
  auto add = [&](std::string_view line) {
    s += line;
    s += "\r\n";
  };
  add("v=0");
  add("o=- " + std::to_string(d.session_id) + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
  add("s=-");
  add("t=0 0");
  if (!d.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (const auto& m : d.bundle) g += " " + m;
    add(g);
  }
  add("a=msid-semantic: WMS" + (a.msid_stream.empty() ? std::string() : " " + a.msid_stream));
  // The default address is the first IPv4 candidate's, as the m-line port and c-line expect.
  std::string address = "0.0.0.0";
  std::uint16_t port = 9;
  for (const auto& c : a.candidates) {
    if (c.address.find(':') == std::string::npos) {
      address = c.address;
      port = c.port;
      break;
    }
  }
  std::string m = "m=audio " + std::to_string(port) + " UDP/TLS/RTP/SAVPF";
  for (auto f : a.formats) m += " " + std::to_string(f);
  add(m);
  add("c=IN IP4 " + address);
  add("a=rtcp:9 IN IP4 0.0.0.0");
  for (const auto& c : a.candidates) add("a=" + write_candidate(c));
  if (a.end_of_candidates) add("a=end-of-candidates");
  add("a=ice-ufrag:" + a.ice_ufrag);
  add("a=ice-pwd:" + a.ice_pwd);
  if (a.fingerprint) add("a=fingerprint:sha-256 " + write_fingerprint(*a.fingerprint));
  if (a.setup) add("a=setup:" + std::string(setup_text(*a.setup)));
  add("a=mid:" + a.mid);
  add("a=" + std::string(direction_text(a.direction)));
  if (!a.msid_stream.empty()) add("a=msid:" + a.msid_stream + (a.msid_track.empty() ? "" : " " + a.msid_track));
  if (a.rtcp_mux) add("a=rtcp-mux");
  for (const auto& r : a.rtpmaps) {
    std::string line = "a=rtpmap:" + std::to_string(r.payload_type) + " " + r.encoding + "/" +
                       std::to_string(r.clock_rate);
    if (r.channels != 1) line += "/" + std::to_string(r.channels);
    add(line);
  }
  for (const auto& e : a.ssrcs) {
    if (!e.cname.empty()) add("a=ssrc:" + std::to_string(e.ssrc) + " cname:" + e.cname);
    if (!e.msid_stream.empty())
      add("a=ssrc:" + std::to_string(e.ssrc) + " msid:" + e.msid_stream +
          (e.msid_track.empty() ? "" : " " + e.msid_track));
  }
  return s;
}

}  // namespace hl::rtc::sdp
