// Two seats become contacts by introduction from the command line, and the
// documented failures end with their exit codes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "calls/callable_seats.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "platform/ui/message_box.hpp"
#include "tests/contacts/fixtures.hpp"
#include "two_seats.hpp"

namespace {

using two_seats::after_banner;
using two_seats::lines;
using two_seats::read_file;

class Introductions : public two_seats::TwoSeats {
 protected:
  // An introduction signed with the server's own issuer key.
  std::string issued(const std::string& seat, std::uint64_t issued_at, std::uint64_t expires) const {
    const std::string seed_bytes = read_file(std::filesystem::path(server_.data_dir()) / "issuer-ed25519.seed");
    EXPECT_EQ(seed_bytes.size(), 32u);
    hl::crypto::Seed seed;
    std::copy(seed_bytes.begin(), seed_bytes.begin() + 32, seed.begin());
    auto in = fixtures::unsigned_introduction(seat, issued_at, expires);
    in.introduction.introduction_id = "intro-made-" + hl::crypto::uuid_v4();
    const auto payload = kyr_introduction::canonical_payload(in);
    in.signature_b64 =
        hl::crypto::base64_encode(hl::crypto::SigningKey::from_seed(seed).sign(hl::crypto::as_bytes(*payload)));
    return fixtures::file_text(in);
  }
};

TEST_F(Introductions, SeatsBecomeContacts) {
  const auto made = role("A", {"introduction"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto a = lines(made.out);
  const std::string seat_a = seat_id("A");
  EXPECT_EQ(a["ROLE"], "introduction");
  EXPECT_EQ(a["FROM_SEAT_ID"], seat_a);
  EXPECT_TRUE(a["SEAT_ENTITLEMENT_ID"].size() > 0);
  EXPECT_TRUE(a["KYR_ISSUER_ID"].size() > 0);
  EXPECT_EQ(after_banner(made.out),
            "ROLE=introduction\nINTRODUCTION_ID=" + a["INTRODUCTION_ID"] + "\nFROM_SEAT_ID=" + seat_a +
                "\nSEAT_ENTITLEMENT_ID=" + a["SEAT_ENTITLEMENT_ID"] + "\nINTRODUCTION_EXPIRES_AT_UNIX=" +
                a["INTRODUCTION_EXPIRES_AT_UNIX"] + "\nKYR_ISSUER_ID=" + a["KYR_ISSUER_ID"] +
                "\nINTRODUCTION_JSON_PATH=" + a["INTRODUCTION_JSON_PATH"] + "\nINTRODUCTION_QR_PATH=" +
                a["INTRODUCTION_QR_PATH"] +
                "\nSIGNED_INTRODUCTION_PERSISTED=PASS\nHEARTHLINE_QR_GENERATED=PASS\nKYR_NETWORK_INTRODUCTION_CLIENT=PASS\n");
  const std::filesystem::path json = a["INTRODUCTION_JSON_PATH"];
  EXPECT_EQ(json, folder("A") / "Hearthline" / "Introductions" / "Outbound" / (a["INTRODUCTION_ID"] + ".json"));
  const std::string svg = read_file(a["INTRODUCTION_QR_PATH"]);
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ")) << svg.substr(0, 80);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));

  const auto presented = role("B", {"present", json.string()});
  ASSERT_EQ(presented.exit_code, 0) << presented.err;
  const std::string sha = hl::crypto::hex_lower(hl::crypto::sha256(hl::crypto::as_bytes(read_file(json))));
  EXPECT_EQ(after_banner(presented.out),
            "ROLE=present\nREMOTE_INTRODUCTION_VERIFIED=TRUE\nINTRODUCTION_ID=" + a["INTRODUCTION_ID"] +
                "\nINTRODUCING_SEAT_ID=" + seat_a + "\nREMOTE_SEAT_ENTITLEMENT_ID=" + a["SEAT_ENTITLEMENT_ID"] +
                "\nINTRODUCTION_EXPIRES_AT_UNIX=" + a["INTRODUCTION_EXPIRES_AT_UNIX"] + "\nINTRODUCTION_SHA256=" + sha +
                "\nCONTACT_RELATIONSHIP_ESTABLISHED=FALSE\n");

  const auto declined = role("B", {"decline", json.string()});
  ASSERT_EQ(declined.exit_code, 0) << declined.err;
  EXPECT_EQ(after_banner(declined.out), "ROLE=decline\nINTRODUCTION_ID=" + a["INTRODUCTION_ID"] +
                                            "\nINTRODUCING_SEAT_ID=" + seat_a +
                                            "\nREMOTE_INTRODUCTION_VERIFIED=TRUE\nCONTACT_RELATIONSHIP_ESTABLISHED="
                                            "FALSE\nINTRODUCTION_DECLINED=TRUE\n");
  EXPECT_FALSE(std::filesystem::exists(folder("B") / "Hearthline" / "Contacts"));

  // B has run nothing that asks the server: accepting makes its seat's identity.
  EXPECT_FALSE(std::filesystem::exists(folder("B") / "Hearthline" / "Beta" / "installation-id.txt"));
  const auto accepted = role("B", {"accept", json.string()});
  ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
  const std::string seat_b = seat_id("B");
  ASSERT_TRUE(seat_b.starts_with("install-")) << seat_b;
  EXPECT_TRUE(std::filesystem::exists(folder("B") / "Hearthline" / "Voice" / "device-binding.json"));
  auto b = lines(accepted.out);
  const std::string contact = inbound_introduction::contact_id(seat_a, seat_b);
  const auto record = folder("B") / "Hearthline" / "Contacts" / (contact + ".json");
  EXPECT_EQ(after_banner(accepted.out), "ROLE=accept\nCONTACT_ID=" + contact + "\nACCEPTED_BY_SEAT_ID=" + seat_b +
                                            "\nINTRODUCING_SEAT_ID=" + seat_a + "\nSOURCE_INTRODUCTION_ID=" +
                                            a["INTRODUCTION_ID"] + "\nRELATIONSHIP_PATH=" + record.string() +
                                            "\nCONTACT_RELATIONSHIP_ESTABLISHED=TRUE\n");
  EXPECT_TRUE(std::filesystem::exists(record));
  become("B");
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{seat_a});

  // The same pair again: the record exists already.
  const auto again = role("B", {"accept", json.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("Error: "), std::string::npos);
  EXPECT_EQ(after_banner(again.out), "ROLE=accept\n");
  // One's own introduction is refused.
  const auto own = role("A", {"accept", json.string()});
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_NE(own.err.find("SELF_CONTACT_NOT_PERMITTED"), std::string::npos) << own.err;
}

TEST_F(Introductions, RefusedIntroductions) {
  ASSERT_EQ(role("A", {"introduction"}).exit_code, 0);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto expired = folder("B") / "expired.json";
  fixtures::write_file(expired, issued(seat_id("A"), now - 100, now - 1));
  auto run = role("B", {"present", expired.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)"), std::string::npos) << run.err;
  EXPECT_EQ(after_banner(run.out), "");

  auto foreign = fixtures::unsigned_introduction(seat_id("A"));
  fixtures::sign(foreign, 5);
  const auto forged = folder("B") / "foreign.json";
  fixtures::write_file(forged, fixtures::file_text(foreign));
  run = role("B", {"decline", forged.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature"), std::string::npos) << run.err;
  EXPECT_EQ(after_banner(run.out), "ROLE=decline\n");
}

TEST_F(Introductions, InvitationFileFromSeatToSeat) {
  const auto invitation = folder("B") / "from-a.hearthline";
  const mode_t mask = ::umask(022);  // the role inherits it
  const auto created = role("A", {"create-invitation-file", invitation.string()});
  ::umask(mask);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(after_banner(created.out), "");
  const std::string text = read_file(invitation);
  EXPECT_TRUE(text.starts_with("HEARTHLINE-INVITATION-V1:"));
  EXPECT_FALSE(text.ends_with("\n"));
  // Meant to be handed on: the user's default mode, not the stores' 0600.
  struct stat st {};
  ASSERT_EQ(::stat(invitation.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An existing target is left as it is.
  const auto onto = role("A", {"create-invitation-file", invitation.string()});
  EXPECT_EQ(onto.exit_code, 30);
  EXPECT_EQ(onto.err, "");
  EXPECT_EQ(read_file(invitation), text);

  // No display: the consent box is never a yes, nothing is accepted (B has run nothing before).
  const auto closed = role("B", {"review-invitation-file", invitation.string()});
  EXPECT_EQ(closed.exit_code, 32);
  EXPECT_EQ(lines(closed.out)["INTRODUCING_SEAT_ID"], seat_id("A"));
  EXPECT_FALSE(std::filesystem::exists(folder("B") / "Hearthline" / "Contacts"));

  // With the user's consent given through the intake's seam.
  become("B");
  testing::internal::CaptureStdout();
  auto reviewed = invitation_clipboard::review_file(invitation, [](const std::string&) { return hl::ui::RESULT_YES; });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reviewed.ok()) << reviewed.error().display();
  EXPECT_NE(out.find("SCAN_HEARTHLINE_ACCEPT=PASS"), std::string::npos);
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{seat_id("A")});
}

TEST_F(Introductions, InvitationFileFailuresEndWithTheirCodes) {
  ASSERT_EQ(role("A", {"introduction"}).exit_code, 0);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto write_invitation = [&](const std::string& name, const std::string& introduction) {
    const auto path = folder("B") / name;
    fixtures::write_file(path, *invitation_text::encode(hl::crypto::as_bytes(introduction)));
    return path.string();
  };
  auto foreign = fixtures::unsigned_introduction(seat_id("A"));
  fixtures::sign(foreign, 5);
  const auto notes = folder("B") / "notes.txt";
  fixtures::write_file(notes, "not an invitation");
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"review-invitation-file", notes.string()}, 21},
      {{"review-invitation-file", write_invitation("expired.hearthline", issued(seat_id("A"), now - 9, now - 1))}, 24},
      {{"review-invitation-file", write_invitation("foreign.hearthline", fixtures::file_text(foreign))}, 26},
      {{"review-invitation-file", write_invitation("broken.hearthline", "{\"introduction\":1}")}, 22},
      {{"review-invitation-file", write_invitation("number.hearthline", "7")}, 22},
      {{"review-invitation-file", folder("B").string()}, 32},
      {{"review-invitation-file"}, 1},
      {{"review-invitation-file", "a", "b"}, 1},
      {{"create-invitation-file"}, 1},
  };
  for (const auto& c : cases) {
    const auto run = role("B", c.args);
    EXPECT_EQ(run.exit_code, c.code) << c.args.back() << "\n" << run.out << run.err;
  }
  // A's own introduction reviewed with consent: refused at acceptance.
  become("A");
  auto own = invitation_clipboard::review_file(write_invitation("own.hearthline", issued(seat_id("A"), now, now + 600)),
                                               [](const std::string&) { return hl::ui::RESULT_YES; });
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(invitation_clipboard::error_code(own.error()), 25);
}

TEST_F(Introductions, ClipboardRolesOffscreen) {
  const auto copied = role("A", {"copy-invitation"});
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(after_banner(copied.out), "");
  // Offscreen, every process has a clipboard of its own: B finds no text.
  const auto pasted = role("B", {"paste-invitation"});
  EXPECT_EQ(pasted.exit_code, 1);
  EXPECT_NE(pasted.err.find("CLIPBOARD_HAS_NO_TEXT"), std::string::npos) << pasted.err;
  EXPECT_EQ(after_banner(pasted.out), "");
}

}  // namespace
