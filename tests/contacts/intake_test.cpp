#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "contacts/inbound_introduction.hpp"
#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "contacts/operator_introduction.hpp"
#include "fixtures.hpp"
#include "platform/ui/message_box.hpp"

namespace {

using operator_introduction::receive_invitation_payload;

hl::crypto::Bytes bytes_of(std::string_view s) { return hl::crypto::Bytes(s.begin(), s.end()); }

operator_introduction::Consent answering(int answer, std::string* shown = nullptr) {
  return [answer, shown](const std::string& text) {
    if (shown) *shown = text;
    return answer;
  };
}

std::size_t inbound_files(const fixtures::Seat& seat) {
  const auto folder = seat.data() / "Introductions" / "Inbound";
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

struct Run {
  hl::Status status;
  std::string out;
};

Run intake(const hl::crypto::Bytes& payload, const operator_introduction::Consent& consent) {
  testing::internal::CaptureStdout();
  auto status = receive_invitation_payload(payload, consent);
  return {status, testing::internal::GetCapturedStdout()};
}

TEST(Intake, AcceptPrintsAndStores) {
  fixtures::Seat seat("install-seat-b");
  std::string shown;
  const auto run = intake(bytes_of(fixtures::file_text(fixtures::signed_introduction("install-seat-a"))),
                          answering(hl::ui::RESULT_YES, &shown));
  ASSERT_TRUE(run.status.ok()) << run.status.error().display();
  EXPECT_EQ(shown,
            "Verified Hearthline introduction.\n\nFrom seat:\ninstall-seat-a\n\nIntroduction:\nintro-1\n\nAccept this "
            "contact?");
  const std::string id = inbound_introduction::contact_id("install-seat-a", "install-seat-b");
  const auto record = seat.data() / "Contacts" / (id + ".json");
  EXPECT_EQ(run.out, "REMOTE_INTRODUCTION_VERIFIED=TRUE\nINTRODUCING_SEAT_ID=install-seat-a\nINTRODUCTION_ID=intro-1\n"
                     "CONTACT_ID=" + id + "\nACCEPTED_BY_SEAT_ID=install-seat-b\nINTRODUCING_SEAT_ID=install-seat-a\n"
                     "RELATIONSHIP_PATH=" + record.string() + "\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE\n"
                     "SCAN_HEARTHLINE_ACCEPT=PASS\n");
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(inbound_files(seat), 1u);
}

// A seat that has run nothing before: the intake gives it its identity before the
// question, so the user's Yes is stored, whether the introduction came as bytes
// (scan, paste) or as an invitation file (the review child of the legacy window).
TEST(Intake, FreshSeatAcceptsAfterItsIdentityIsMade) {
  const std::string introduction = fixtures::file_text(fixtures::signed_introduction("install-seat-a"));
  const auto by_payload = [&](const operator_introduction::Consent& consent) {
    return receive_invitation_payload(bytes_of(introduction), consent);
  };
  const auto by_file = [&](const operator_introduction::Consent& consent) {
    const auto file = std::filesystem::temp_directory_path() / ("hl-intake-" + hl::crypto::uuid_v4() + ".hearthline");
    fixtures::write_file(file, *invitation_text::encode(bytes_of(introduction)));
    auto status = invitation_clipboard::review_file(file, consent);
    std::filesystem::remove(file);
    return status;
  };
  const struct {
    const char* way;
    std::function<hl::Status(const operator_introduction::Consent&)> accept;
  } ways[] = {{"payload", by_payload}, {"invitation file", by_file}};
  for (const auto& way : ways) {
    fixtures::Seat seat("");
    const auto id_file = seat.data() / "Beta" / "installation-id.txt";
    bool identity_before_question = false;
    testing::internal::CaptureStdout();
    const auto status = way.accept([&](const std::string&) {
      identity_before_question = std::filesystem::exists(id_file) &&
                                 std::filesystem::exists(seat.data() / "Voice" / "device-binding.json");
      return hl::ui::RESULT_YES;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status.ok()) << way.way << ": " << status.error().display();
    EXPECT_TRUE(identity_before_question) << way.way;
    std::string own = fixtures::read_file(id_file);
    ASSERT_TRUE(own.starts_with("install-") && own.ends_with("\n")) << own;
    own.pop_back();
    const std::string id = inbound_introduction::contact_id("install-seat-a", own);
    EXPECT_NE(out.find("ACCEPTED_BY_SEAT_ID=" + own + "\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("SCAN_HEARTHLINE_ACCEPT=PASS\n")) << out;
    EXPECT_TRUE(std::filesystem::exists(seat.data() / "Contacts" / (id + ".json"))) << way.way;
  }
}

TEST(Intake, DeclineAndFailedBoxStoreNoRelationship) {
  fixtures::Seat seat("install-seat-b");
  const auto payload = bytes_of(fixtures::file_text(fixtures::signed_introduction("install-seat-a")));
  auto run = intake(payload, answering(hl::ui::RESULT_NO));
  ASSERT_TRUE(run.status.ok());
  EXPECT_TRUE(run.out.ends_with(
      "INTRODUCTION_ID=intro-1\nCONTACT_RELATIONSHIP_ESTABLISHED=FALSE\nINTRODUCTION_DECLINED=TRUE\n"
      "SCAN_HEARTHLINE_DECLINE=PASS\n"))
      << run.out;
  run = intake(payload, answering(0));
  EXPECT_EQ(run.status.error().text(), "ACCEPT_DIALOG_RESULT_INVALID:0");
  run = intake(payload, answering(-3));
  EXPECT_EQ(run.status.error().text(), "ACCEPT_DIALOG_RESULT_INVALID:-3");
  // Without a display the platform box is never a yes.
  run = intake(payload, operator_introduction::default_consent());
  EXPECT_EQ(run.status.error().text(), "ACCEPT_DIALOG_RESULT_INVALID:0");
  EXPECT_FALSE(std::filesystem::exists(seat.data() / "Contacts"));
  EXPECT_EQ(inbound_files(seat), 4u);
}

TEST(Intake, PayloadChecks) {
  fixtures::Seat seat("install-seat-b");
  const auto yes = answering(hl::ui::RESULT_YES);
  auto run = intake(hl::crypto::Bytes(65537, ' '), yes);
  EXPECT_EQ(run.status.error().text(), "QR_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(inbound_files(seat), 0u);
  run = intake(bytes_of("{\"a\":"), yes);
  EXPECT_EQ(run.status.error().text(), "QR_PAYLOAD_NOT_JSON");
  run = intake(bytes_of("\"\xC3\x28\""), yes);
  EXPECT_EQ(run.status.error().text(), "QR_PAYLOAD_NOT_JSON");
  EXPECT_EQ(inbound_files(seat), 0u);
  // JSON but not an introduction: stored, then refused by the reader; the file stays.
  run = intake(bytes_of("1"), yes);
  EXPECT_EQ(run.status.error().kind(), hl::Error::Kind::Json);
  EXPECT_EQ(inbound_files(seat), 1u);
  hl::crypto::Bytes at_limit(65536, ' ');
  at_limit[0] = '1';
  run = intake(at_limit, yes);
  EXPECT_EQ(run.status.error().kind(), hl::Error::Kind::Json);
  EXPECT_EQ(inbound_files(seat), 2u);
  EXPECT_EQ(run.out, "");
}

TEST(Intake, OwnIntroductionAndForeignIssuer) {
  fixtures::Seat seat("install-seat-a");
  auto run = intake(bytes_of(fixtures::file_text(fixtures::signed_introduction("install-seat-a"))),
                    answering(hl::ui::RESULT_YES));
  EXPECT_EQ(run.status.error().text(), "SELF_CONTACT_NOT_PERMITTED");
  auto foreign = fixtures::unsigned_introduction("install-seat-c");
  fixtures::sign(foreign, 3);
  run = intake(bytes_of(fixtures::file_text(foreign)), answering(hl::ui::RESULT_YES));
  EXPECT_EQ(run.status.error().text(), "REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature");
}

TEST(Intake, AcceptsExactlyTheBytesShown) {
  fixtures::Seat seat("install-seat-b");
  const auto shown = fixtures::signed_introduction("install-seat-a");
  const auto swapped = fixtures::file_text(fixtures::signed_introduction("install-seat-z"));
  // While the box is open, the stored file is replaced by another valid introduction.
  auto consent = [&](const std::string&) {
    const auto folder = seat.data() / "Introductions" / "Inbound";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) fixtures::write_file(entry.path(), swapped);
    return hl::ui::RESULT_YES;
  };
  auto run = intake(bytes_of(fixtures::file_text(shown)), consent);
  ASSERT_TRUE(run.status.ok()) << run.status.error().display();
  EXPECT_NE(run.out.find("CONTACT_ID=" + inbound_introduction::contact_id("install-seat-a", "install-seat-b")),
            std::string::npos);
  EXPECT_EQ(run.out.find("install-seat-z"), std::string::npos);
}

TEST(Intake, ExpiresWhileTheBoxIsOpen) {
  fixtures::Seat seat("install-seat-b");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto in = fixtures::signed_introduction("install-seat-a", 100, now + 2);
  auto consent = [&](const std::string&) {
    while (static_cast<std::uint64_t>(std::time(nullptr)) < now + 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return hl::ui::RESULT_YES;
  };
  auto run = intake(bytes_of(fixtures::file_text(in)), consent);
  EXPECT_EQ(run.status.error().text(), "REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)");
}

}  // namespace
