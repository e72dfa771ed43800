#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "contacts/inbound_introduction.hpp"
#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "fixtures.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/message_box.hpp"

namespace {

int code_of(hl::Error e) { return invitation_clipboard::error_code(e); }

TEST(InvitationExitCodes, Table) {
  const auto other = [](std::string t) { return hl::Error::other(std::move(t)); };
  const struct {
    hl::Error error;
    int expected;
  } cases[] = {
      {other("INVITATION_EMPTY"), 20},
      {other("NOT_AN_HEARTHLINE_INVITATION"), 21},
      {other("INVITATION_ENCODING_INVALID"), 22},
      {other("INVITATION_FILE_ENCODING"), 22},
      {other("QR_PAYLOAD_NOT_JSON"), 22},
      {hl::Error::json("missing field `nonce` at line 1 column 2"), 22},
      {other("INVITATION_TOO_LARGE"), 23},
      {other("INVITATION_SIZE_INVALID"), 23},
      {other("CLIPBOARD_TEXT_SIZE_INVALID"), 23},
      {other("REMOTE_INTRODUCTION_VERIFY_FAILED:Introduction(Expired)"), 24},
      {other("SELF_CONTACT_NOT_PERMITTED"), 25},
      {other("REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature"), 26},
      {other("CLIPBOARD_HAS_NO_TEXT"), 27},
      {other("CLIPBOARD_BUSY"), 28},
      {other("DROP_ONE_INVITATION"), 29},
      {hl::Error::os(EEXIST, "x"), 30},
      {hl::Error::os(EACCES, "x"), 31},
      {hl::Error::os(ENOENT, "x"), 32},
      {other("ACCEPT_DIALOG_RESULT_INVALID:0"), 32},
      {other("INVITATION_EMPTY and CLIPBOARD_BUSY"), 20},
      // A server's text quoted in the error is not the program's code.
      {other("INTRODUCTION_HTTP_ERROR:500:SELF_CONTACT_NOT_PERMITTED EXPIRED"), 32},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.error), c.expected) << c.error.display();
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hl::ui::ensure_application()); }
  void set_raw(const QString& text) { QGuiApplication::clipboard()->setText(text); }
};

TEST_F(Clipboard, WriteAndReadBack) {
  ASSERT_TRUE(invitation_clipboard::write_text("  HEARTHLINE-INVITATION-V1:e30=\r\n").ok());
  auto read = invitation_clipboard::read_text();
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(*read, "  HEARTHLINE-INVITATION-V1:e30=\r\n");
  const std::string at_limit(90000, 'x');
  ASSERT_TRUE(invitation_clipboard::write_text(at_limit).ok());
  EXPECT_EQ(*invitation_clipboard::read_text(), at_limit);
  EXPECT_EQ(invitation_clipboard::write_text(std::string(90001, 'x')).error().text(), "INVITATION_TOO_LARGE");
  EXPECT_EQ(*invitation_clipboard::read_text(), at_limit);
}

TEST_F(Clipboard, ReadRefusals) {
  QGuiApplication::clipboard()->setMimeData(new QMimeData());
  EXPECT_EQ(invitation_clipboard::read_text().error().text(), "CLIPBOARD_HAS_NO_TEXT");
  set_raw(QString(90001, QChar('x')));
  EXPECT_EQ(invitation_clipboard::read_text().error().text(), "CLIPBOARD_TEXT_SIZE_INVALID");
  set_raw(QString(90000, QChar('x')));
  EXPECT_TRUE(invitation_clipboard::read_text().ok());
  set_raw(QString(QChar(0xD800)) + "abc");
  EXPECT_EQ(invitation_clipboard::read_text().error().text(), "CLIPBOARD_TEXT_INVALID");
  // The text ends at its first NUL.
  set_raw(QString("ab") + QChar(0) + "cd");
  EXPECT_EQ(*invitation_clipboard::read_text(), "ab");
}

TEST_F(Clipboard, PasteTakesTheIntroductionIn) {
  fixtures::Seat seat("install-seat-b");
  const std::string file = fixtures::file_text(fixtures::signed_introduction("install-seat-a"));
  auto text = invitation_text::encode(hl::crypto::as_bytes(file));
  ASSERT_TRUE(invitation_clipboard::write_text("\n" + *text + "\n").ok());
  testing::internal::CaptureStdout();
  auto pasted = invitation_clipboard::paste_invitation([](const std::string&) { return hl::ui::RESULT_YES; });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pasted.ok()) << pasted.error().display();
  EXPECT_NE(out.find("SCAN_HEARTHLINE_ACCEPT=PASS"), std::string::npos);
  // No display: the platform's box fails closed.
  auto again = invitation_clipboard::paste_invitation();
  EXPECT_EQ(again.error().text(), "ACCEPT_DIALOG_RESULT_INVALID:0");
  ASSERT_TRUE(invitation_clipboard::write_text("hello").ok());
  EXPECT_EQ(code_of(invitation_clipboard::paste_invitation().error()), 21);
}

TEST(ReviewFile, FileToIntake) {
  fixtures::Seat seat("install-seat-b");
  const std::string file = fixtures::file_text(fixtures::signed_introduction("install-seat-a"));
  const auto path = seat.root() / "a.hearthline";
  fixtures::write_file(path, *invitation_text::encode(hl::crypto::as_bytes(file)));
  testing::internal::CaptureStdout();
  auto reviewed = invitation_clipboard::review_file(path, [](const std::string&) { return hl::ui::RESULT_NO; });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reviewed.ok()) << reviewed.error().display();
  EXPECT_NE(out.find("INTRODUCTION_DECLINED=TRUE"), std::string::npos);
  const auto notes = seat.root() / "notes.hearthline";
  fixtures::write_file(notes, "not an invitation");
  EXPECT_EQ(code_of(invitation_clipboard::review_file(notes).error()), 21);
  EXPECT_EQ(code_of(invitation_clipboard::review_file(seat.root() / "missing").error()), 32);
}

}  // namespace
