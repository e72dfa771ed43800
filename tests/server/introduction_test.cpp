// Introductions: the signed bytes, and an introduction asked for over HTTPS
// that verifies with the issuer key the server prints.
#include <gtest/gtest.h>

#include "contacts/kyr_introduction.hpp"
#include "server/signal_issuer.hpp"
#include "tests/server/signal_harness.hpp"

namespace {

using signal_harness::Reply;
using signal_harness::Seat;
using signal_harness::Server;
using signal_harness::Value;

TEST(IntroductionPayload, IsTheStatementInDeclaredOrderThenIssuerAndEntitlement) {
  signal_issuer::Statement s{"intro-1", "seat-a", 100, 200, "n1", "issuer-1", "ent-1"};
  EXPECT_EQ(signal_issuer::canonical_payload(s),
            R"({"introduction":{"schema":"hearthline-introduction-v1","introduction_id":"intro-1",)"
            R"("from_seat_id":"seat-a","purpose":"establish-contact","issued_at_unix":100,)"
            R"("expires_at_unix":200,"nonce":"n1"},"kyr_issuer_id":"issuer-1","seat_entitlement_id":"ent-1"})");
  s.nonce = "q\"\n/é";
  EXPECT_NE(signal_issuer::canonical_payload(s).find(R"("nonce":"q\"\n/é")"), std::string::npos);
}

// Rebuilds the signed bytes from the reply's fields, as a verifier does.
std::string payload_from(const Value& record) {
  const Value& i = record["introduction"];
  signal_issuer::Statement s{i["introduction_id"].get<std::string>(),   i["from_seat_id"].get<std::string>(),
                             i["issued_at_unix"].get<std::uint64_t>(),    i["expires_at_unix"].get<std::uint64_t>(),
                             i["nonce"].get<std::string>(),               record["kyr_issuer_id"].get<std::string>(),
                             record["seat_entitlement_id"].get<std::string>()};
  return signal_issuer::canonical_payload(s);
}

TEST(Introduction, SignedForTheAskingSeatWithThePrintedIssuerKey) {
  Server server;
  std::string key_b64 = server.settings().at("HEARTHLINE_ISSUER_PUBLIC_KEY");
  server.start();
  Seat seat;
  std::int64_t now = signal_harness::unix_now();
  Reply reply = seat.request(server, "/v1/introduction/create");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Value& record = reply.json;
  const Value& intro = record["introduction"];
  EXPECT_EQ(intro["schema"], "hearthline-introduction-v1");
  EXPECT_EQ(intro["purpose"], "establish-contact");
  EXPECT_EQ(intro["from_seat_id"], seat.id());
  std::string id = intro["introduction_id"].get<std::string>();
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
            std::string::npos);
  auto issued = intro["issued_at_unix"].get<std::uint64_t>();
  auto expires = intro["expires_at_unix"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(issued), static_cast<double>(now), 5);
  EXPECT_GT(expires, issued);
  EXPECT_LE(expires - issued, 7u * 86400u);
  EXPECT_FALSE(record["kyr_issuer_id"].get<std::string>().empty());
  EXPECT_FALSE(record["seat_entitlement_id"].get<std::string>().empty());

  auto key_bytes = hl::crypto::base64_decode(key_b64);
  ASSERT_TRUE(key_bytes.ok());
  ASSERT_EQ(key_bytes->size(), 32u);
  hl::crypto::PublicKey key;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  auto sig_bytes = hl::crypto::base64_decode(record["signature_b64"].get<std::string>());
  ASSERT_TRUE(sig_bytes.ok());
  ASSERT_EQ(sig_bytes->size(), 64u);
  hl::crypto::Signature sig;
  std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  EXPECT_TRUE(hl::crypto::verify(key, hl::crypto::as_bytes(payload_from(record)), sig));

  Value tampered = record;
  tampered["introduction"]["from_seat_id"] = "install-someone-else";
  EXPECT_FALSE(hl::crypto::verify(key, hl::crypto::as_bytes(payload_from(tampered)), sig));

  // The same seat keeps its entitlement; every introduction is new.
  Reply second = seat.request(server, "/v1/introduction/create");
  EXPECT_EQ(second.json["seat_entitlement_id"], record["seat_entitlement_id"]);
  EXPECT_NE(second.json["introduction"]["introduction_id"], intro["introduction_id"]);
}

TEST(Introduction, TheProgramsVerificationAcceptsItForTheAskingSeatOnly) {
  Server server;
  auto key_bytes = hl::crypto::base64_decode(server.settings().at("HEARTHLINE_ISSUER_PUBLIC_KEY"));
  ASSERT_TRUE(key_bytes.ok());
  ASSERT_EQ(key_bytes->size(), 32u);
  hl::crypto::PublicKey key;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  server.start();
  Seat seat;
  Reply reply = seat.request(server, "/v1/introduction/create");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto record = kyr_introduction::from_text(reply.body);
  ASSERT_TRUE(record.ok()) << record.error().display();
  auto now = static_cast<std::uint64_t>(signal_harness::unix_now());
  auto verified = kyr_introduction::verify_kyr_authorized_introduction(*record, seat.id(), now, key);
  EXPECT_FALSE(verified.has_value()) << kyr_introduction::text(*verified);
  auto other_seat = kyr_introduction::verify_kyr_authorized_introduction(*record, "install-other", now, key);
  ASSERT_TRUE(other_seat.has_value());
  EXPECT_EQ(kyr_introduction::text(*other_seat), "SeatBindingMismatch");
  auto later = kyr_introduction::verify_kyr_introduction(*record, record->introduction.expires_at_unix, key);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(kyr_introduction::text(*later), "Introduction(Expired)");
  // The program stores the text it received; its compact rewrite is that same text.
  EXPECT_EQ(hl::json::compact(reply.json), reply.body);
}

TEST(Introduction, AnUnsignedRequestNamesNoSeatAndIsRefused) {
  Server server;
  server.start();
  Reply plain = server.post("/v1/introduction/create", "{}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.error(), "invalid_request");
  Reply claimed = server.post("/v1/introduction/create", R"({"installation_id":"install-x"})");
  EXPECT_EQ(claimed.status, 400);
}

}  // namespace
