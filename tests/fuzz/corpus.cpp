// fuzz_corpus OUT: writes the seed inputs of every fuzz target into OUT/<target>/,
// each made by the program's own writers: envelopes signed as the client signs
// them, the server's own replies, introductions from its issuer, invitation
// text, written descriptions, RTP, RTCP, SRTP and DTLS datagrams, the stores
// and identity files as the program saves them, the client's request bodies,
// the release feed, and camera frames of the program's own QR codes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio/ringtone.hpp"
#include "audio/voice_audio.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/invitation_text.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "platform/os/files.hpp"
#include "platform/protect/protect.hpp"
#include "platform/rtc/description.hpp"
#include "platform/rtc/dtls.hpp"
#include "platform/rtc/rtp.hpp"
#include "platform/rtc/srtp.hpp"
#include "server/signal_issuer.hpp"
#include "server/signal_service.hpp"
#include "server/signal_store.hpp"
#include "server/signal_stun.hpp"
#include "startup/product_data.hpp"
#include "startup/settings.hpp"
#include "startup/update_release.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/platform/camera/frames.hpp"

namespace {

namespace fs = std::filesystem;
using hl::json::Value;
using Bytes = std::vector<std::uint8_t>;

fs::path out_root;
std::map<std::string, int> counts;

void seed(const std::string& target, std::string_view bytes) {
  const fs::path folder = out_root / target;
  fs::create_directories(folder);
  std::ofstream out(folder / ("seed-" + std::to_string(counts[target]++)), std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
void seed(const std::string& target, const Bytes& bytes) {
  seed(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// JSON documents also seed the reader's own target.
void seed_json(const std::string& target, const std::string& text) {
  seed(target, text);
  seed("fuzz_json", text);
}

template <class T>
T must(hl::Result<T> result, const char* what) {
  if (!result) fuzz::broken(what);
  return std::move(*result);
}

// The client's recipe (voice_identity::Identity::request) with the target's key and clock.
std::string envelope_payload(const std::string& route, const Value& body) {
  return hl::json::compact(Value{{"body", body},
                                 {"installation_id", "install-fuzz"},
                                 {"nonce", hl::crypto::uuid_v4()},
                                 {"route", route},
                                 {"timestamp", fuzz::NOW},
                                 {"version", 2}});
}
std::string posted(const std::string& payload) {
  const std::string context = HEARTHLINE_DEFAULT_SIGNING_CONTEXT;
  hl::crypto::Bytes message(context.begin(), context.end());
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  auto signature = hl::crypto::SigningKey::from_seed(fuzz::seat_seed()).sign(message);
  return hl::json::compact(Value{{"payload_b64", hl::crypto::base64_encode(hl::crypto::as_bytes(payload))},
                                 {"signature_b64", hl::crypto::base64_encode(signature)}});
}

void envelopes() {
  const std::string key_header =
      hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(fuzz::seat_seed()).public_key());
  for (const Value& body : {Value::object(), Value{{"call_id", "call-1"}},
                            Value{{"code", "ABCD-EFGH-JKMN"}, {"name", "Ann"}, {"peer", ""},
                                  {"preserve_pending", true}}}) {
    const std::string payload = envelope_payload(std::string(fuzz::ROUTE), body);
    seed("fuzz_envelope", "\x00" + posted(payload));
    seed("fuzz_envelope", "\x01" + payload);
    // With the header the client sends: its key in Base64.
    seed("fuzz_envelope", "\x03" + key_header + "\n" + payload);
    seed("fuzz_json", payload);
  }
}

hl::rtc::sdp::Description description(bool offer) {
  hl::rtc::sdp::Description d;
  d.session_id = 4611686018427387904ull;
  d.session_version = 2;
  d.bundle = {"0"};
  auto& a = d.audio;
  a.mid = "0";
  a.formats = {111};
  a.rtpmaps = {{111, "opus", 48000, 2}};
  a.rtcp_mux = true;
  a.ice_ufrag = "abcd";
  a.ice_pwd = "0123456789abcdefghijkl";
  a.fingerprint = hl::rtc::sdp::Fingerprint{};
  a.fingerprint->sha256.fill(0xAB);
  a.setup = offer ? hl::rtc::sdp::Setup::ActPass : hl::rtc::sdp::Setup::Active;
  a.candidates = {{"1", 1, 2130706431, "127.0.0.1", 40000, hl::rtc::sdp::CandidateType::Host, "", 0},
                  {"2", 1, 1694498815, "203.0.113.7", 40001, hl::rtc::sdp::CandidateType::ServerReflexive,
                   "127.0.0.1", 40000},
                  {"3", 1, 2130706431, "::1", 40002, hl::rtc::sdp::CandidateType::Host, "", 0}};
  a.end_of_candidates = true;
  a.msid_stream = "hearthline";
  a.msid_track = "audio";
  a.ssrcs = {{hl::rtc::rtp::kCallSsrc, "hearthline", "hearthline", "audio"}};
  return d;
}

std::string description_json(bool offer) {
  const std::string sdp = hl::rtc::sdp::write(description(offer));
  return hl::json::compact(
      hl::rtc::to_json({offer ? hl::rtc::SdpType::Offer : hl::rtc::SdpType::Answer, sdp}));
}

void descriptions() {
  for (bool offer : {true, false}) {
    seed("fuzz_description", hl::rtc::sdp::write(description(offer)));
    seed("fuzz_description", description_json(offer));
  }
  for (const auto& c : description(true).audio.candidates)
    seed("fuzz_description", hl::rtc::sdp::write_candidate(c));
}

// Datagrams as the packet target reads them: each led by its length.
void datagram(Bytes& out, const Bytes& packet) {
  out.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
}

std::unique_ptr<hl::rtc::SrtpSession> outbound(hl::rtc::SrtpProfile profile) {
  hl::rtc::SrtpKeys keys;  // the keys of the packet target's inbound sessions
  keys.key.assign(hl::rtc::srtp_key_length(profile), 0x42);
  keys.salt.assign(hl::rtc::srtp_salt_length(profile), 0x24);
  return must(hl::rtc::SrtpSession::create(profile, keys, hl::rtc::SrtpSession::Direction::Outbound),
              "srtp session");
}

void packets() {
  const Bytes opus(60, 0x5A);
  Bytes plain;
  std::vector<Bytes> rtps;
  for (std::uint16_t seq = 0; seq < 3; ++seq)
    rtps.push_back(hl::rtc::rtp::build_rtp(hl::rtc::rtp::kOpusPayloadType, seq, 960u * seq, hl::rtc::rtp::kCallSsrc,
                                           opus));
  for (const auto& p : rtps) datagram(plain, p);

  hl::rtc::rtp::SendStats send;
  send.ssrc = hl::rtc::rtp::kCallSsrc;
  const auto now = hl::rtc::rtp::Clock::now();
  for (const auto& p : rtps) send.on_sent(*hl::rtc::rtp::parse_rtp(p), now);
  hl::rtc::rtp::ReceiveStats receive;
  const Bytes report = hl::rtc::rtp::build_report(send, &receive, "hearthline", now, hl::rtc::rtp::ntp_now());
  datagram(plain, report);
  seed("fuzz_packets", plain);

  for (auto profile : {hl::rtc::SrtpProfile::Aes128CmSha1_80, hl::rtc::SrtpProfile::AeadAes128Gcm}) {
    auto session = outbound(profile);
    Bytes secured;
    for (auto p : rtps) {
      if (session->protect_rtp(p) != hl::rtc::SrtpSession::Outcome::Done) fuzz::broken("protect");
      datagram(secured, p);
    }
    Bytes r = report;
    if (session->protect_rtcp(r) != hl::rtc::SrtpSession::Outcome::Done) fuzz::broken("protect rtcp");
    datagram(secured, r);
    seed("fuzz_packets", secured);
  }

  // A client's first flight, then what the server side answers to it.
  auto certificate = must(hl::rtc::Certificate::generate(), "certificate");
  std::vector<Bytes> to_server, to_client;
  auto client = must(hl::rtc::DtlsTransport::create(
                         certificate, {hl::rtc::SrtpProfile::AeadAes128Gcm, hl::rtc::SrtpProfile::Aes128CmSha1_80},
                         {[&](std::span<const std::uint8_t> d) { to_server.emplace_back(d.begin(), d.end()); },
                          [](hl::rtc::DtlsTransport::State) {}}),
                     "dtls client");
  auto server = must(hl::rtc::DtlsTransport::create(
                         certificate, {hl::rtc::SrtpProfile::AeadAes128Gcm, hl::rtc::SrtpProfile::Aes128CmSha1_80},
                         {[&](std::span<const std::uint8_t> d) { to_client.emplace_back(d.begin(), d.end()); },
                          [](hl::rtc::DtlsTransport::State) {}}),
                     "dtls server");
  client->start(hl::rtc::DtlsTransport::Role::Client, certificate->fingerprint());
  server->start(hl::rtc::DtlsTransport::Role::Server, certificate->fingerprint());
  Bytes flights;
  for (int round = 0; round < 4; ++round) {
    auto for_server = std::move(to_server);
    to_server.clear();
    for (const auto& d : for_server) {
      datagram(flights, d);
      server->incoming(d);
    }
    auto for_client = std::move(to_client);
    to_client.clear();
    for (const auto& d : for_client) client->incoming(d);
  }
  seed("fuzz_packets", flights);
}

Bytes stun_request(bool with_attributes) {
  Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) b.push_back(static_cast<std::uint8_t>(i * 17));
  if (with_attributes) {
    // USERNAME "abcd:efgh", PRIORITY, ICE-CONTROLLING, as a connectivity check carries.
    const Bytes attributes = {0x00, 0x06, 0x00, 0x09, 'a', 'b', 'c', 'd', ':', 'e', 'f', 'g', 'h', 0, 0, 0,
                              0x00, 0x24, 0x00, 0x04, 0x6E, 0x00, 0x1E, 0xFF,
                              0x80, 0x2A, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    b.insert(b.end(), attributes.begin(), attributes.end());
    b[2] = static_cast<std::uint8_t>(attributes.size() >> 8);
    b[3] = static_cast<std::uint8_t>(attributes.size());
  }
  return b;
}

void stun() {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(40000);
  from.sin_addr.s_addr = htonl(0x7F000001);
  for (bool attributes : {false, true}) {
    const Bytes request = stun_request(attributes);
    seed("fuzz_stun", request);
    if (auto reply = signal_stun::answer(request, from)) seed("fuzz_stun", *reply);
  }
  // The responder's answers carry FINGERPRINT: a request shaped like one.
  Bytes fingerprinted = stun_request(true);
  const std::uint32_t crc = signal_stun::crc32(fingerprinted) ^ 0x5354554E;
  fingerprinted[3] = static_cast<std::uint8_t>(fingerprinted[3] + 8);
  for (std::uint8_t b : {0x80, 0x28, 0x00, 0x04}) fingerprinted.push_back(b);
  for (int i = 3; i >= 0; --i) fingerprinted.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  seed("fuzz_stun", fingerprinted);
}

// The pairing target's replies: the server's answers to the pairing actions, with
// the codes and invitations of the target's own store put in.
void pairing_replies(signal_service::Service& service, std::int64_t t) {
  auto call = [&](const std::string& route, const std::string& seat, const Value& body) {
    auto reply = service.dispatch(route, seat, body, t);
    if (reply.status != 200) fuzz::broken(("server refused " + route).c_str());
    return hl::json::parse(reply.body).value();
  };
  auto body = [](const std::string& code, const std::string& name, const std::string& peer) {
    return Value{{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}};
  };
  const auto& accepted_row = fuzz::INVITATIONS[0];
  const auto& open_row = fuzz::INVITATIONS[1];
  auto adopt = [](Value reply, const fuzz::Invitation& row, const std::string& server_invitation) {
    reply["code"] = std::string(row.code);
    if (reply.contains("invitation_id")) reply["invitation_id"] = std::string(row.invitation_id);
    for (auto& contact : reply["contacts"])
      for (auto& id : contact["invitation_ids"])
        if (id == server_invitation) id = std::string(row.invitation_id);
    return hl::json::compact(reply);
  };
  const Value made = call("/v2/pair/create", "install-p", body("", "Pat", ""));
  const std::string code = made["code"].get<std::string>(), invitation = made["invitation_id"].get<std::string>();
  // A seat the target's cache lists but its rows do not know, so that it gets the row's label.
  call("/v2/pair/accept", "install-c", body(code, "Cat", "install-p"));
  const Value accepted = call("/v2/pair/status", "install-p", body(code, "", ""));
  const Value open = call("/v2/pair/create", "install-p", body("", "Pat", ""));
  const std::string open_code = open["code"].get<std::string>();
  const Value pending = call("/v2/pair/status", "install-p", body(open_code, "", ""));
  const Value revoked = call("/v2/pair/revoke", "install-p", body(open_code, "", ""));
  const Value revoked_accepted = call("/v2/pair/revoke", "install-p", body(code, "", ""));
  const Value polled = call("/v2/poll", "install-p", Value::object());
  for (char action : {'\x00', '\x01'}) {
    seed("fuzz_pairing", action + adopt(accepted, accepted_row, invitation));
    seed("fuzz_pairing", action + adopt(pending, open_row, open["invitation_id"].get<std::string>()));
    seed("fuzz_pairing", action + adopt(revoked, open_row, open["invitation_id"].get<std::string>()));
    seed("fuzz_pairing", action + adopt(revoked_accepted, accepted_row, invitation));
  }
  seed("fuzz_pairing", '\x02' + adopt(polled, accepted_row, invitation));
}

// Request sequences of the routes target, one request a line: the route's and
// the seat's bytes, then the body as the client builds it.
void routes() {
  const auto& all = fuzz::routes();
  auto line = [&](std::string& out, std::string_view route, int seat, int seconds, const Value& body) {
    const auto at = std::find(all.begin(), all.end(), route);
    if (at == all.end()) fuzz::broken("route");
    out += static_cast<char>(at - all.begin());
    out += static_cast<char>(seat + static_cast<int>(std::size(fuzz::SEATS)) * seconds);
    out += hl::json::compact(body);
    out += '\n';
  };
  auto pair = [](const std::string& code, const std::string& name, const std::string& peer) {
    return Value{{"code", code}, {"name", name}, {"peer", peer}, {"preserve_pending", true}};
  };
  const Value offer = hl::json::parse(description_json(true)).value();
  const Value answer = hl::json::parse(description_json(false)).value();
  const Value by_id = {{"call_id", "@CALL"}};
  namespace r = signal_routes;
  std::string pairing;
  line(pairing, r::pair("create"), 0, 0, pair("", "Ann", ""));
  line(pairing, r::pair("preview"), 1, 1, pair("@CODE", "Bob", ""));
  line(pairing, r::pair("accept"), 1, 1, pair("@CODE", "Bob", "install-a"));
  line(pairing, r::pair("status"), 0, 1, pair("@CODE", "", ""));
  line(pairing, r::pair("revoke"), 0, 1, pair("@CODE", "", ""));
  line(pairing, r::POLL, 1, 1, Value::object());
  seed("fuzz_routes", pairing);
  std::string calling;
  line(calling, r::CALL, 0, 0, {{"offer", offer}, {"recipient", "install-b"}});
  line(calling, r::POLL, 1, 1, Value::object());
  line(calling, r::ANSWER, 1, 1, {{"answer", answer}, {"call_id", "@CALL"}});
  line(calling, r::POLL, 0, 1, Value::object());
  line(calling, r::CONNECTED, 0, 1, by_id);
  line(calling, r::HANGUP, 1, 1, by_id);
  line(calling, r::POLL, 0, 1, Value::object());
  seed("fuzz_routes", calling);
  std::string unanswered;
  line(unanswered, r::CALL, 0, 0, {{"offer", offer}, {"recipient", "install-b"}});
  line(unanswered, r::DECLINE, 1, 1, by_id);
  line(unanswered, r::CALL, 2, 1, {{"offer", offer}, {"recipient", "install-b"}});
  line(unanswered, r::POLL, 1, 61, Value::object());
  line(unanswered, r::MISSED, 1, 1, Value::object());
  line(unanswered, r::MISSED_CLEAR, 1, 1, Value::object());
  line(unanswered, r::INTRODUCTION_CREATE, 2, 1, Value::object());
  seed("fuzz_routes", unanswered);
}

// The release feed as the server stand-in publishes it, for versions around the program's own.
void release_feeds(const fs::path& folder, const signal_issuer::Issuer& issuer) {
  const std::string base = settings::downloads_url();
  for (const char* version : {"0.7.0", "0.6.9.1", "0.6.9.2", "0.6.10", "1.0.0.0"}) {
    auto store = must(signal_store::Store::open((folder / (std::string("feed-") + version)).string()), "store");
    signal_service::Release release{version, update_release::download_address(base, version), std::string(64, 'e')};
    signal_service::Service service(std::move(store), issuer, {HEARTHLINE_DEFAULT_SIGNING_CONTEXT, release});
    seed_json("fuzz_release", service.feed().body);
  }
}

// The identity files as the program writes them: the identifier of a new seat,
// the binding of it to the seat key, and the device key protected with the
// target's wrapping key.
void identity_files() {
  seed("fuzz_identity", std::string(1, '\x00') + "install-" + hl::crypto::uuid_v4() + "\n");
  seed("fuzz_identity", std::string(1, '\x00') + std::string(fuzz::OWN_SEAT) + "\n");
  const Value binding = {
      {"installation_id", std::string(fuzz::OWN_SEAT)},
      {"public_key_b64", hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(fuzz::seat_seed()).public_key())}};
  seed("fuzz_identity", "\x01" + hl::json::compact(binding));
  hl::protect::WrappingKey key{};
  key.fill(fuzz::WRAPPING_KEY_BYTE);
  const hl::crypto::Seed seat = fuzz::seat_seed();
  const auto blob = must(hl::protect::protect_with(key, seat), "protect");
  seed("fuzz_identity", "\x02" + std::string(blob.begin(), blob.end()));
}

// The camera target's frame header: format, width and height less one in 12
// bits each, packed rows.
std::string frame_header(int format, int width, int height) {
  const int w = width - 1, h = height - 1;
  return {static_cast<char>(format), static_cast<char>(w >> 4), static_cast<char>(((w & 0x0F) << 4) | (h >> 8)),
          static_cast<char>(h & 0xFF), '\0'};
}

// A QR code of the payload (the program's encoder, drawn two pixels a module) as
// the scan target's picture and as a frame of each camera format.
void qr_pictures(const std::string& payload) {
  const auto image = frames::picture(payload, 2);
  std::string scan = {'\x00', static_cast<char>((image.width - 1) >> 8), static_cast<char>((image.width - 1) & 0xFF)};
  scan.append(image.pixels.begin(), image.pixels.end());
  seed("fuzz_scan", scan);
  const auto& formats = fuzz::CAMERA_FORMATS;
  for (int i = 0; i < static_cast<int>(std::size(formats)); ++i) {
    const auto bytes = formats[i] == hl::camera::PixelFormat::Mjpeg ? frames::jpeg(image) : frames::raw(image, formats[i], 0);
    seed("fuzz_camera", frame_header(i, image.width, image.height) + std::string(bytes.begin(), bytes.end()));
  }
}

// The server's own replies and introductions, from an in-process service.
void server_documents(const fs::path& folder) {
  {
    std::ofstream seed_file(folder / "issuer.seed", std::ios::binary);
    hl::crypto::Seed issuer_seed{};
    issuer_seed.fill(9);  // the introduction target's issuer
    seed_file.write(reinterpret_cast<const char*>(issuer_seed.data()), issuer_seed.size());
  }
  auto issuer = must(signal_issuer::Issuer::load_or_create((folder / "issuer.seed").string()), "issuer");
  auto store = must(signal_store::Store::open((folder / "state.sqlite3").string()), "store");
  const std::string key =
      hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(fuzz::seat_seed()).public_key());
  if (!store->add_seat({"install-fuzz", key, "entitlement-fuzz", fuzz::NOW})) fuzz::broken("seat");
  signal_service::Service service(std::move(store), *issuer, {HEARTHLINE_DEFAULT_SIGNING_CONTEXT, {}});
  auto call = [&](const std::string& route, const std::string& seat, const Value& body, std::int64_t now) {
    auto reply = service.dispatch(route, seat, body, now);
    if (reply.status != 200) fuzz::broken(("server refused " + route).c_str());
    return reply.body;
  };
  const std::int64_t t = fuzz::NOW;
  const Value offer = hl::json::parse(description_json(true)).value();
  const Value answer = hl::json::parse(description_json(false)).value();

  auto code = hl::json::parse(call("/v2/pair/create", "install-a",
                                   {{"code", ""}, {"name", "Ann"}, {"peer", ""}, {"preserve_pending", true}}, t))
                  .value()["code"].get<std::string>();
  call("/v2/pair/accept", "install-b",
       {{"code", code}, {"name", "Bob"}, {"peer", "install-a"}, {"preserve_pending", true}}, t);
  seed_json("fuzz_poll", call("/v2/poll", "install-a", Value::object(), t));

  auto id = hl::json::parse(call("/v2/call", "install-a", {{"offer", offer}, {"recipient", "install-b"}}, t))
                .value()["call_id"].get<std::string>();
  seed_json("fuzz_poll", call("/v2/poll", "install-b", Value::object(), t + 1));
  call("/v2/answer", "install-b", {{"answer", answer}, {"call_id", id}}, t + 2);
  seed_json("fuzz_poll", call("/v2/poll", "install-a", Value::object(), t + 3));
  call("/v2/hangup", "install-a", {{"call_id", id}}, t + 4);
  seed_json("fuzz_poll", call("/v2/poll", "install-b", Value::object(), t + 5));

  call("/v2/call", "install-a", {{"offer", offer}, {"recipient", "install-b"}}, t + 10);
  call("/v2/call", "install-c", {{"offer", offer}, {"recipient", "install-b"}}, t + 11);
  seed_json("fuzz_missed", call("/v2/missed", "install-b", Value::object(), t + 100));
  seed_json("fuzz_missed", call("/v2/missed/clear", "install-b", Value::object(), t + 101));
  seed_json("fuzz_missed", call("/v2/missed", "install-b", Value::object(), t + 102));

  for (int i = 0; i < 2; ++i) {
    const std::string introduction = call("/v1/introduction/create", "install-fuzz", Value::object(), t + i);
    seed_json("fuzz_introduction", introduction);
    seed("fuzz_invitation", must(invitation_text::encode(hl::crypto::as_bytes(introduction)), "encode"));
  }
  pairing_replies(service, t);
  // The scan target verifies with the real clock: introductions issued now.
  const std::int64_t wall = static_cast<std::int64_t>(std::time(nullptr));
  for (int i = 0; i < 2; ++i) {
    const std::string introduction = call("/v1/introduction/create", "install-fuzz", Value::object(), wall + i);
    seed("fuzz_scan", "\x01" + introduction);
    seed("fuzz_scan", "\x03" + introduction);
    qr_pictures(introduction);
  }
  inbound_introduction::ContactRelationship record{std::string(inbound_introduction::RELATIONSHIP_SCHEMA),
                                                   inbound_introduction::contact_id("install-a", "install-b"),
                                                   "install-a", "install-b", "install-a", "install-b",
                                                   "entitlement-1", "intro-1", std::string(64, 'a'),
                                                   static_cast<std::uint64_t>(t)};
  seed_json("fuzz_introduction", inbound_introduction::write_relationship(record));
  release_feeds(folder, *issuer);
}

// Invitation files in the three encodings the reader takes.
void invitation_files() {
  const std::string text = must(invitation_text::encode(hl::crypto::as_bytes(R"({"a":1})")), "encode");
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char c : text) {
    le += c;
    le += '\0';
    be += '\0';
    be += c;
  }
  seed("fuzz_invitation", "\xEF\xBB\xBF  " + text + "\r\n");
  seed("fuzz_invitation", le);
  seed("fuzz_invitation", be);
}

// The stores as the program writes them; the first byte picks the file as in fuzz_settings.
void stores() {
  fuzz::data_folder();
  const std::string own = "install-0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";
  const fs::path beta = must(product_data::authority_directory(), "beta");
  fs::create_directories(beta);
  std::ofstream(beta / "installation-id.txt") << own << "\n";

  auto add = [](char kind, const fs::path& path) {
    auto bytes = hl::os::read_file(path);
    if (!bytes) fuzz::broken("store not written");
    seed("fuzz_settings", std::string(1, kind) + *bytes);
    seed("fuzz_json", *bytes);
  };
  if (!voice_audio::save({{"mic-id", "Microphone"}, {"out-id", "Headphones"}})) fuzz::broken("save audio");
  add(0, must(voice_audio::selection_path(), "path"));
  if (!voice_audio::save_sidetone(12)) fuzz::broken("save sidetone");
  add(1, must(voice_audio::selection_path(), "path").parent_path() / "sidetone.json");
  if (!ringtone::save({voice_audio::Endpoint{"ring-id", "Speakers"}, 55})) fuzz::broken("save ring");
  add(2, must(ringtone::path(), "path"));
  if (!contact_names::set("install-b", "Bob")) fuzz::broken("save names");
  add(3, must(contact_names::path(), "path"));
  const Value contacts = Value::array({Value{{"invitation_ids", {"inv-1"}}, {"name", "Bob"}, {"peer", "install-b"}}});
  if (!pairing::sync(own, Value{{"calls", Value::array()}, {"contacts", contacts}})) fuzz::broken("save pairing");
  add(4, must(pairing::path(), "path"));
  if (!pending_contacts::add("Carol", "ABCD-EFGH-JKMN", fuzz::NOW + 86400, "inv-2")) fuzz::broken("save pending");
  add(5, must(pending_contacts::path(), "path"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus OUT\n");
    return 2;
  }
  out_root = argv[1];
  const fs::path work = fuzz::data_folder() / "server";
  fs::create_directories(work);
  envelopes();
  descriptions();
  packets();
  stun();
  server_documents(work);
  invitation_files();
  stores();
  routes();
  identity_files();
  for (const auto& [target, n] : counts) std::printf("%s: %d seeds\n", target.c_str(), n);
  return 0;
}
