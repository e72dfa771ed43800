#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "contacts/inbound_introduction.hpp"
#include "fixtures.hpp"

namespace {

// The record of seat B accepting seat A's "intro-1", as stored; the contact
// identifier, the digest of the accepted file and the time are filled in.
constexpr std::string_view kAcceptedRecord = R"({
  "schema": "hearthline-contact-relationship-v2",
  "contact_id": "@CONTACT@",
  "seat_a_id": "install-seat-a",
  "seat_b_id": "install-seat-b",
  "introducing_seat_id": "install-seat-a",
  "accepted_by_seat_id": "install-seat-b",
  "introducing_seat_entitlement_id": "ent-1",
  "source_introduction_id": "intro-1",
  "source_introduction_sha256": "@SHA@",
  "accepted_at_unix": @AT@
}
)";

std::string accepted_record(const std::string& file_text, std::uint64_t at) {
  std::string out(kAcceptedRecord);
  const auto put = [&](std::string_view mark, const std::string& value) {
    out.replace(out.find(mark), mark.size(), value);
  };
  put("@CONTACT@", inbound_introduction::contact_id("install-seat-a", "install-seat-b"));
  put("@SHA@", hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes(file_text))));
  put("@AT@", std::to_string(at));
  return out;
}

std::filesystem::path write_introduction(const fixtures::Seat& seat, const std::string& text,
                                         const std::string& name = "intro.json") {
  auto path = seat.root() / name;
  fixtures::write_file(path, text);
  return path;
}

TEST(Presenting, VerifiesAndDigestsTheExactBytes) {
  fixtures::Seat seat;
  const auto in = fixtures::signed_introduction("install-seat-a");
  const std::string compact = fixtures::file_text(in);
  const std::string spaced = " \n" + compact + "\n\n";
  auto a = inbound_introduction::present_introduction(write_introduction(seat, compact, "a.json"));
  auto b = inbound_introduction::present_introduction(write_introduction(seat, spaced, "b.json"));
  ASSERT_TRUE(a.ok()) << a.error().display();
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(a->sha256, hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes(compact))));
  EXPECT_NE(a->sha256, b->sha256);
  EXPECT_EQ(a->introduction.introduction.from_seat_id, "install-seat-a");
  EXPECT_EQ(a->path, seat.root() / "a.json");
  // Presenting writes nothing.
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Contacts"));
}

TEST(Presenting, Failures) {
  fixtures::Seat seat;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto expired = fixtures::signed_introduction("install-seat-a", 100, now - 1);
  auto result = inbound_introduction::present_introduction(write_introduction(seat, fixtures::file_text(expired)));
  EXPECT_EQ(result.error().text(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");

  auto foreign = fixtures::unsigned_introduction("install-seat-a");
  fixtures::sign(foreign, 9);
  result = inbound_introduction::present_introduction(write_introduction(seat, fixtures::file_text(foreign)));
  EXPECT_EQ(result.error().text(), "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature");

  result = inbound_introduction::present_introduction(write_introduction(seat, "{}"));
  EXPECT_EQ(result.error().kind(), hl::Error::Kind::Json);

  result = inbound_introduction::present_introduction(seat.root() / "missing.json");
  EXPECT_TRUE(result.error().not_found());

  const auto good = write_introduction(seat, fixtures::file_text(fixtures::signed_introduction()));
  ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", hl::crypto::base64_encode(std::vector<std::uint8_t>(31, 1)).c_str(), 1);
  EXPECT_EQ(inbound_introduction::present_introduction(good).error().text(), "INTRODUCTION_PUBLIC_KEY_LENGTH_INVALID");
  ::setenv("HEARTHLINE_ISSUER_PUBLIC_KEY", "not base64", 1);
  EXPECT_EQ(inbound_introduction::present_introduction(good).error().text(), "Invalid symbol 32, offset 3.");
  EXPECT_EQ(inbound_introduction::accept_introduction(good).error().text(), "Invalid symbol 32, offset 3.");
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Contacts"));
}

TEST(Accepting, StoresOneRecordPerPair) {
  fixtures::Seat seat("install-seat-b");
  const auto in = fixtures::signed_introduction("install-seat-a");
  const std::string text = " " + fixtures::file_text(in) + "\n";
  const auto path = write_introduction(seat, text);
  // The precise clock, as the record's: time() reads a coarse one that can lag a second edge.
  const auto unix_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const auto before = unix_now();
  auto accepted = inbound_introduction::accept_introduction(path);
  const auto after = unix_now();
  ASSERT_TRUE(accepted.ok()) << accepted.error().display();
  const auto& r = accepted->relationship;
  EXPECT_EQ(r.schema, "hearthline-contact-relationship-v2");
  EXPECT_EQ(r.seat_a_id, "install-seat-a");
  EXPECT_EQ(r.seat_b_id, "install-seat-b");
  EXPECT_EQ(r.introducing_seat_id, "install-seat-a");
  EXPECT_EQ(r.accepted_by_seat_id, "install-seat-b");
  EXPECT_EQ(r.introducing_seat_entitlement_id, "ent-1");
  EXPECT_EQ(r.source_introduction_id, "intro-1");
  EXPECT_EQ(r.contact_id, inbound_introduction::contact_id("install-seat-a", "install-seat-b"));
  EXPECT_GE(r.accepted_at_unix, before);
  EXPECT_LE(r.accepted_at_unix, after);
  const std::string stored = accepted_record(text, r.accepted_at_unix);
  EXPECT_EQ(fixtures::read_file(accepted->path), stored);
  EXPECT_EQ(accepted->path, seat.data() / "Contacts" / (r.contact_id + ".json"));

  // A second introduction from the same seat maps to the same record file.
  auto again = fixtures::unsigned_introduction("install-seat-a");
  again.introduction.introduction_id = "intro-2";
  fixtures::sign(again);
  auto second = inbound_introduction::accept_introduction(write_introduction(seat, fixtures::file_text(again), "2.json"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().already_exists());
  EXPECT_EQ(fixtures::read_file(accepted->path), stored);
}

TEST(Accepting, OwnIntroductionRefused) {
  fixtures::Seat seat("install-seat-a");
  const auto path = write_introduction(seat, fixtures::file_text(fixtures::signed_introduction("install-seat-a")));
  EXPECT_TRUE(inbound_introduction::present_introduction(path).ok());
  EXPECT_EQ(inbound_introduction::accept_introduction(path).error().text(), "SELF_CONTACT_NOT_PERMITTED");
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Contacts"));
}

TEST(Accepting, WithoutSeatIdentifier) {
  fixtures::Seat seat("");
  const auto path = write_introduction(seat, fixtures::file_text(fixtures::signed_introduction()));
  auto accepted = inbound_introduction::accept_introduction(path);
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(accepted.error().not_found()) << accepted.error().diagnostic();
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Contacts"));
}

}  // namespace
