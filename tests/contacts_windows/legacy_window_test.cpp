// The legacy invitations window: its procedure with fake children, dialogs and
// clipboard; real children of this test program for exit codes, signals and
// stopping; and its Qt side on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "contacts/contact_names.hpp"
#include "contacts/desktop.hpp"
#include "contacts/desktop_window.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/invitation_clipboard.hpp"
#include "contacts/invitation_text.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/message_box.hpp"
#include "tests/contacts/fixtures.hpp"
#include "tests/contacts_windows/list_clicks.hpp"

namespace {

using namespace desktop;
using namespace std::chrono_literals;
using list_clicks::click_row;

// Children of the real-process tests: this program run with one of these filters.
TEST(LegacyChildHelper, Exit24) {
  if (std::getenv("HL_TEST_LEGACY_CHILD") == nullptr) GTEST_SKIP() << "helper";
  ::_exit(24);
}
TEST(LegacyChildHelper, DieBySignal) {
  if (std::getenv("HL_TEST_LEGACY_CHILD") == nullptr) GTEST_SKIP() << "helper";
  ::raise(SIGKILL);
}
TEST(LegacyChildHelper, Sleep) {
  if (std::getenv("HL_TEST_LEGACY_CHILD") == nullptr) GTEST_SKIP() << "helper";
  std::this_thread::sleep_for(30s);
}

std::string invitation() {
  const std::string file = fixtures::file_text(fixtures::signed_introduction("install-seat-a"));
  return *invitation_text::encode(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

// A fake child: exits with `code` once `polls_left` polls have seen it running.
struct FakeChild {
  int polls_left = 0;
  int code = 0;
  bool stoppable = true;
  bool poll_fails = false;
  bool stopped = false;
};

struct Fakes {
  std::vector<std::vector<std::string>> started;
  std::vector<std::vector<std::string>> detached;
  std::shared_ptr<FakeChild> child = std::make_shared<FakeChild>();
  // Run when a child starts (a create child writes its job file here).
  std::function<void(const std::vector<std::string>&)> on_start;
  bool start_fails = false;
  std::optional<std::filesystem::path> chosen;
  std::string clipboard;
  std::vector<std::string> informed;
  std::vector<std::string> informed_captions;

  Seams seams() {
    return Seams{
        .start_child = [this](const std::vector<std::string>& args) -> hl::Result<Running> {
          if (start_fails) return hl::Error::os(ENOENT, "start");
          started.push_back(args);
          if (on_start) on_start(args);
          auto c = child;
          return Running{
              .poll = [c]() -> hl::Result<std::optional<int>> {
                if (c->poll_fails) return hl::Error::os(EIO, "poll");
                if (c->stopped) return std::optional<int>(137);
                if (c->polls_left > 0) {
                  --c->polls_left;
                  return std::optional<int>();
                }
                return std::optional<int>(c->code);
              },
              .stop = [c]() -> hl::Result<bool> {
                if (c->stoppable) c->stopped = true;
                return c->stoppable;
              },
          };
        },
        .start_detached =
            [this](const std::vector<std::string>& args) -> hl::Status {
              if (start_fails) return hl::Error::os(ENOENT, "start");
              detached.push_back(args);
              return hl::Status();
            },
        .choose = [this](bool) -> hl::Result<std::optional<std::filesystem::path>> { return chosen; },
        .inform =
            [this](std::string_view caption, std::string_view text) {
              informed_captions.emplace_back(caption);
              informed.emplace_back(text);
            },
        .read_clipboard = [this]() -> hl::Result<std::string> {
          if (clipboard.empty()) return invitation_clipboard::fail(invitation_clipboard::CLIPBOARD_HAS_NO_TEXT);
          return clipboard;
        },
        .write_clipboard =
            [this](std::string_view text) -> hl::Status {
              clipboard = std::string(text);
              return hl::Status();
            },
    };
  }
};

// The data-folder variables as they were before a test changed them.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (const char* name : NAMES)
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
  }
  ~SavedEnvironment() {
    for (const char* name : NAMES) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* NAMES[] = {"HOME", "XDG_DATA_HOME", "LOCALAPPDATA"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class LegacyWindow : public ::testing::Test {
 protected:
  void SetUp() override { state_ = std::make_unique<State>(fakes_.seams()); }
  State& s() { return *state_; }
  void click(int id) { proc(s(), Message::command(id)); }
  std::filesystem::path contacts() const { return seat_.data() / "Contacts"; }
  void record(const std::string& file, const std::string& a, const std::string& b,
              std::string schema = std::string(inbound_introduction::RELATIONSHIP_SCHEMA)) {
    inbound_introduction::ContactRelationship r;
    r.schema = std::move(schema);
    r.contact_id = "contact-x";
    r.seat_a_id = a;
    r.seat_b_id = b;
    fixtures::write_file(contacts() / file, inbound_introduction::write_relationship(r));
  }
  std::filesystem::path jobs() const { return seat_.data() / "Introductions" / "DesktopJobs"; }
  std::size_t job_files() const {
    if (!std::filesystem::exists(jobs())) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(jobs()), {}));
  }

  SavedEnvironment environment_;
  fixtures::Seat seat_{"seat-own"};
  Fakes fakes_;
  std::unique_ptr<State> state_;
};

TEST(LegacyTexts, ExitCodesAndErrors) {
  EXPECT_EQ(exit_text(20), "The invitation box is empty. Paste invitation text or open an invitation file.");
  EXPECT_EQ(exit_text(24), "This invitation has expired. Ask the sender to create a new invitation.");
  EXPECT_EQ(exit_text(29), "Drop one invitation file at a time.");
  EXPECT_EQ(exit_text(31), "Windows denied file access. Choose a folder you can read or write.");
  for (int code : {0, 1, 19, 32, 128 + SIGKILL, 128 + SIGSEGV, -1}) EXPECT_EQ(exit_text(code), GENERAL_PROBLEM) << code;
  EXPECT_EQ(problem_text(hl::Error::other("INVITATION_SIZE_INVALID")),
            "The invitation is empty or too large. Open a single invitation file from the sender.");
  EXPECT_EQ(problem_text(hl::Error::os(EEXIST)), "A record already exists. Refresh saved contacts before retrying.");
  EXPECT_EQ(problem_text(hl::Error::other("LOCALAPPDATA_UNAVAILABLE")), GENERAL_PROBLEM);

  // Every code's sentence, byte for byte.
  const std::pair<int, std::string_view> texts[] = {
      {20, "The invitation box is empty. Paste invitation text or open an invitation file."},
      {21, "This is not invitation text. It must begin HEARTHLINE-INVITATION-V1:. QR images cannot be imported here."},
      {22, "The invitation text is damaged or the file is not text. Ask the sender to save and send an .hearthline "
           "file."},
      {23, "The invitation is empty or too large. Open a single invitation file from the sender."},
      {24, "This invitation has expired. Ask the sender to create a new invitation."},
      {25, "This invitation belongs to this PC. Use an invitation created on the other PC."},
      {26, "The invitation failed signature or validity checks. Ask the sender for a fresh invitation; check this "
           "PC's date and time."},
      {27, "The clipboard contains no text. Copy invitation text, or open the saved invitation file."},
      {28, "Another app is using the clipboard. Try again, or use Open invitation."},
      {29, "Drop one invitation file at a time."},
      {30, "A record already exists. Refresh saved contacts before retrying."},
      {31, "Windows denied file access. Choose a folder you can read or write."},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(exit_text(code), text) << code;
  EXPECT_EQ(GENERAL_PROBLEM, "The action failed. No call was started.");
  // The errors that reach those codes.
  EXPECT_EQ(problem_text(hl::Error::other("SELF_CONTACT_NOT_PERMITTED")), texts[5].second);
  EXPECT_EQ(problem_text(hl::Error::other("REMOTE_INTRODUCTION_VERIFY_FAILED:InvalidSignature")), texts[6].second);
  EXPECT_EQ(problem_text(hl::Error::other("CLIPBOARD_BUSY")), texts[8].second);
}

TEST_F(LegacyWindow, ContactsListFromRelationshipRecords) {
  s().refresh();
  EXPECT_EQ(s().lines, std::vector<std::string>{std::string(NO_CONTACTS)});

  fixtures::write_file(contacts() / "broken.json", "{not json");
  s().refresh();
  EXPECT_EQ(s().lines, (std::vector<std::string>{std::string(NO_CONTACTS), std::string(SOME_UNREADABLE)}));

  std::filesystem::remove(contacts() / "broken.json");
  record("a.json", "seat-own", "seat-zed");
  record("b.json", "seat-zed", "seat-own");  // the same contact again
  record("c.json", "seat-bob", "seat-own");
  record("notes.txt", "seat-own", "seat-txt");  // not a record
  fixtures::write_file(seat_.data() / "Voice" / "contact-names.json", R"({"seat-bob": "   ", "seat-zed": "Zed"})");
  s().refresh();
  EXPECT_EQ(s().lines, (std::vector<std::string>{"Unnamed contact", "Zed"}));

  // Each of these is a problem and adds no row.
  record("both.json", "seat-own", "seat-own");
  record("neither.json", "seat-x", "seat-y");
  record("schema.json", "seat-own", "seat-old", "hearthline-contact-relationship-v1");
  record("badid.json", "seat-own", "seat two");
  fixtures::write_file(contacts() / "big.json", std::string(RECORD_LIMIT + 1, ' '));
  std::filesystem::create_directories(contacts() / "folder.json");
  s().refresh();
  EXPECT_EQ(s().lines, (std::vector<std::string>{"Unnamed contact", "Zed", std::string(SOME_UNREADABLE)}));
  for (const char* name : {"both.json", "neither.json", "schema.json", "badid.json", "big.json"})
    std::filesystem::remove(contacts() / name);
  std::filesystem::remove(contacts() / "folder.json");

  // A record reached through a link is not read.
  record("../elsewhere.json", "seat-own", "seat-link");
  std::filesystem::create_symlink(seat_.data() / "elsewhere.json", contacts() / "link.json");
  s().refresh();
  EXPECT_EQ(s().lines, (std::vector<std::string>{"Unnamed contact", "Zed", std::string(SOME_UNREADABLE)}));
}

TEST_F(LegacyWindow, EnableRulesFollowTheBufferAndTheChild) {
  s().update();
  EXPECT_TRUE(s().enabled(CREATE));
  EXPECT_FALSE(s().enabled(REVIEW));
  EXPECT_FALSE(s().enabled(SAVE));
  EXPECT_FALSE(s().enabled(CANCEL));
  s().load_text("HEARTHLINE-INVITATION-V1:!!");
  EXPECT_FALSE(s().enabled(REVIEW));
  s().load_text(invitation());
  EXPECT_TRUE(s().enabled(REVIEW));
  EXPECT_TRUE(s().enabled(SAVE));
  fakes_.child->polls_left = 5;
  click(SHOW_QR);
  EXPECT_EQ(s().message, "Close the QR window or use Cancel action before starting another action.");
  for (int id : {SHOW_QR, SCAN_QR, CREATE, OPEN, REVIEW, SAVE, VOICE}) EXPECT_FALSE(s().enabled(id)) << id;
  EXPECT_TRUE(s().enabled(CANCEL));
  click(SCAN_QR);  // busy: nothing starts
  click(VOICE);
  EXPECT_EQ(fakes_.started.size(), 1u);
  EXPECT_TRUE(fakes_.detached.empty());
  // One dropped file while an action runs is not read.
  proc(s(), Message::drop({"/nonexistent/file.hearthline"}));
  EXPECT_EQ(s().message, "Finish or cancel the current action before opening an invitation.");
}

TEST_F(LegacyWindow, CreateLoadsTheChildsInvitation) {
  const std::string text = invitation();
  fakes_.on_start = [&](const std::vector<std::string>& args) {
    ASSERT_EQ(args.size(), 2u);
    fixtures::write_file(args[1], text);
  };
  fakes_.child->polls_left = 1;
  click(CREATE);
  ASSERT_EQ(fakes_.started.size(), 1u);
  EXPECT_EQ(fakes_.started[0][0], "create-invitation-file");
  EXPECT_EQ(std::filesystem::path(fakes_.started[0][1]).parent_path(), jobs());
  EXPECT_EQ(s().message, "Creating your invitation...");
  proc(s(), Message::timer());
  EXPECT_FALSE(s().idle());
  proc(s(), Message::timer());
  EXPECT_TRUE(s().idle());
  EXPECT_EQ(s().buffer, text);
  EXPECT_EQ(s().message,
            "Your contact invitation is ready. Choose Save invitation, then attach the saved file to your message.");
  EXPECT_TRUE(s().enabled(SAVE));
  EXPECT_EQ(job_files(), 0u);

  // Saved: an existing file is replaced whole.
  const auto target = seat_.root() / "out" / "Hearthline-invitation.hearthline";
  fixtures::write_file(target, "old");
  fakes_.chosen = target;
  click(SAVE);
  EXPECT_EQ(s().message, "Invitation saved. Send the file; the recipient can open or drag it into Hearthline.");
  EXPECT_EQ(fixtures::read_file(target), text);
}

TEST_F(LegacyWindow, ChildExitCodesBecomeSentences) {
  s().load_text(invitation());
  struct Case {
    int id;
    int code;
    std::string message;
  } cases[] = {
      {CREATE, 23, "The invitation is empty or too large. Open a single invitation file from the sender."},
      {CREATE, 0, std::string(GENERAL_PROBLEM)},  // the child wrote no file
      {REVIEW, 24, "This invitation has expired. Ask the sender to create a new invitation."},
      {REVIEW, 32, std::string(GENERAL_PROBLEM)},
      {REVIEW, 0, "Action finished. If you accepted the invitation, the contact is now listed above. Return to Voice "
                  "calling to call them."},
      {SCAN_QR, 1, std::string(GENERAL_PROBLEM)},
  };
  for (const auto& c : cases) {
    fakes_.child->code = c.code;
    fakes_.on_start = [&](const std::vector<std::string>& args) {
      if (args[0] == "review-invitation-file") EXPECT_EQ(fixtures::read_file(args[1]), s().buffer);
      // A create child that ends with 0 but wrote nothing leaves its job file missing.
    };
    click(c.id);
    proc(s(), Message::timer());
    EXPECT_TRUE(s().idle());
    EXPECT_EQ(s().message, c.message) << c.id << " " << c.code;
    EXPECT_EQ(job_files(), 0u) << c.id << " " << c.code;
  }
  EXPECT_EQ(fakes_.started.back(), std::vector<std::string>{"scan-hearthline"});
}

TEST_F(LegacyWindow, StartFailuresAndMissingDataFolder) {
  s().load_text(invitation());
  fakes_.start_fails = true;
  click(REVIEW);
  EXPECT_EQ(s().message, GENERAL_PROBLEM);
  EXPECT_TRUE(s().idle());
  EXPECT_EQ(job_files(), 0u);
  click(VOICE);
  EXPECT_EQ(s().message, "Could not open voice calling.");
  fakes_.start_fails = false;
  click(VOICE);
  EXPECT_EQ(fakes_.detached, std::vector<std::vector<std::string>>{{"voice-ui"}});

  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  s().message.clear();
  click(CREATE);
  EXPECT_EQ(s().message, GENERAL_PROBLEM);
  click(REVIEW);
  EXPECT_EQ(s().message, GENERAL_PROBLEM);
  EXPECT_TRUE(fakes_.started.empty());
}

TEST_F(LegacyWindow, CancelAndCloseWithAChildThatWillNotStop) {
  s().load_text(invitation());
  fakes_.child->polls_left = 100;
  fakes_.child->stoppable = false;
  click(REVIEW);
  ASSERT_EQ(job_files(), 1u);
  click(CANCEL);
  EXPECT_EQ(s().message, "Could not stop the action. Close its QR or acceptance window and retry.");
  EXPECT_FALSE(s().idle());
  EXPECT_EQ(proc(s(), Message::close()), Outcome::Keep);
  EXPECT_FALSE(s().idle());

  fakes_.child->poll_fails = true;
  proc(s(), Message::timer());
  EXPECT_EQ(s().message, "Could not check the current action. Use Cancel and retry.");
  EXPECT_FALSE(s().idle());
  fakes_.child->poll_fails = false;

  fakes_.child->stoppable = true;
  click(CANCEL);
  EXPECT_EQ(s().message, "Action stopped. Any contact already accepted remains saved.");
  EXPECT_TRUE(s().idle());
  EXPECT_EQ(job_files(), 0u);
  EXPECT_EQ(proc(s(), Message::close()), Outcome::Destroy);
}

TEST_F(LegacyWindow, FilesDroppedOpenedAndPasted) {
  const auto file = seat_.root() / "in.hearthline";
  fixtures::write_file(file, "\xEF\xBB\xBF  " + invitation() + "\r\n");
  proc(s(), Message::drop({file.string(), file.string()}));
  EXPECT_EQ(s().message, "Drop one invitation file at a time.");
  proc(s(), Message::drop({""}));
  EXPECT_EQ(s().message, GENERAL_PROBLEM);  // FILE_PATH_INVALID
  proc(s(), Message::drop({file.string()}));
  EXPECT_EQ(s().message, "Contact invitation loaded. Choose Review and accept to check it before adding this person.");
  EXPECT_EQ(s().buffer, invitation());
  EXPECT_TRUE(s().focus_review);

  // Through a link the file is refused; a dialog cancelled does nothing.
  std::filesystem::create_symlink(file, seat_.root() / "link.hearthline");
  s().message.clear();
  fakes_.chosen.reset();
  click(OPEN);
  EXPECT_EQ(s().message, "");
  fakes_.chosen = seat_.root() / "link.hearthline";
  click(OPEN);
  EXPECT_EQ(s().message, GENERAL_PROBLEM);

  // The hidden buttons' commands still act.
  click(CLEAR);
  EXPECT_EQ(s().message, "Invitation box cleared.");
  EXPECT_FALSE(s().enabled(REVIEW));
  click(PASTE);
  EXPECT_EQ(s().message, "The clipboard contains no text. Copy invitation text, or open the saved invitation file.");
  fakes_.clipboard = "not an invitation";
  click(PASTE);
  click(COPY);
  EXPECT_EQ(s().message,
            "This is not invitation text. It must begin HEARTHLINE-INVITATION-V1:. QR images cannot be imported here.");
  fakes_.clipboard = invitation();
  click(PASTE);
  EXPECT_EQ(s().buffer, invitation());
  fakes_.clipboard.clear();
  click(COPY);
  EXPECT_EQ(s().message, "Invitation text copied. Paste it into your message to the other person.");
  EXPECT_EQ(fakes_.clipboard, invitation());

  click(HELP);
  ASSERT_EQ(fakes_.informed.size(), 1u);
  EXPECT_TRUE(fakes_.informed[0].starts_with("Adding a contact\n\nA contact invitation connects you"));
  EXPECT_EQ(fakes_.informed_captions[0], "Hearthline");
  EXPECT_EQ(fakes_.informed[0],
            "Adding a contact\n\nA contact invitation connects you with another person.\n\nTo invite someone: Create "
            "invitation, Save invitation, then send the file in your own email or message.\n\nTo accept: save their "
            "invitation attachment, choose Open invitation, then Review and accept. Check the invitation before "
            "accepting it.\n\nYou can also show or scan a QR code when together.");
}

TEST_F(LegacyWindow, SaveRefusesBadTextAndLeavesNoPartialFile) {
  const auto target = seat_.root() / "x.hearthline";
  EXPECT_EQ(save_invitation(target, "HEARTHLINE-INVITATION-V1:").error().text(), "INVITATION_SIZE_INVALID");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(save_invitation("x.hearthline", invitation()).error().text(), FILE_PATH_INVALID);
  EXPECT_EQ(save_invitation(seat_.root() / "missing" / "x.hearthline", invitation()).error().kind(),
            hl::Error::Kind::Os);
  ASSERT_TRUE(save_invitation(target, invitation()).ok());
  EXPECT_EQ(fixtures::read_file(target), invitation());
  for (const auto& entry : std::filesystem::directory_iterator(seat_.root()))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(LegacyWindow, SavedFileIsHandedOnThroughAHiddenTemporarySibling) {
  const auto folder = seat_.root() / "out";
  std::filesystem::create_directories(folder);
  const auto target = folder / "Hearthline-invitation.hearthline";
  const auto temporary = save_temporary(target);
  EXPECT_EQ(temporary.parent_path(), folder);
  const std::string name = temporary.filename().string();
  ASSERT_EQ(name.size(), std::string(".hearthline-").size() + 36 + 4) << name;
  EXPECT_TRUE(name.starts_with(".hearthline-") && name.ends_with(".tmp")) << name;
  EXPECT_NE(save_temporary(target), temporary);

  // What a killed save left behind is of the same kind and goes; another kind's stays.
  const auto stale = folder / (".hearthline-" + hl::crypto::uuid_v4() + ".tmp");
  const auto foreign = folder / ("Hearthline-invitation." + hl::crypto::uuid_v4() + ".tmp");
  for (const auto& old : {stale, foreign}) {
    fixtures::write_file(old, "partial");
    std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  const mode_t mask = ::umask(022);
  fixtures::write_file(target, "old");
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto saved = save_invitation(target, invitation());
  const auto fresh = folder / "fresh.hearthline";
  const auto created = save_invitation(fresh, invitation());
  ::umask(mask);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(fixtures::read_file(target), invitation());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  // The mode that "create-invitation-file" gives, also where a private file was replaced.
  for (const auto& file : {target, fresh}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
  }
}

TEST_F(LegacyWindow, ContactsAreReadAgainWhenAnActionEnds) {
  s().refresh();
  fakes_.child->polls_left = 1;
  // The review child stores a contact while it runs.
  fakes_.on_start = [&](const std::vector<std::string>&) { record("r.json", "seat-own", "seat-new"); };
  s().load_text(invitation());
  click(REVIEW);
  proc(s(), Message::timer());
  EXPECT_EQ(s().lines, std::vector<std::string>{std::string(NO_CONTACTS)});  // still running: not read yet
  proc(s(), Message::timer());
  EXPECT_TRUE(s().idle());
  EXPECT_EQ(s().lines, std::vector<std::string>{"Unnamed contact"});
}

TEST_F(LegacyWindow, AtMostAThousandEntriesAreRead) {
  for (int i = 0; i < 1001; ++i) {
    char seat[32];
    std::snprintf(seat, sizeof seat, "seat-%04d", i);
    record(std::string(seat) + ".json", "seat-own", seat);
  }
  s().refresh();
  EXPECT_EQ(s().lines.size(), ENTRY_LIMIT);
  EXPECT_EQ(s().contact_rows, ENTRY_LIMIT);
}

// A seat that has run nothing: no identity, no contacts folder. The review child
// (here the intake it runs, answered Yes) makes the identity and stores the
// contact, and the window lists it once the child has ended.
TEST(LegacyFreshSeat, ReviewChildAcceptsAndTheRowAppears) {
  SavedEnvironment environment;
  fixtures::Seat seat("");
  Fakes fakes;
  State s(fakes.seams());
  s.refresh();
  EXPECT_EQ(s.lines, std::vector<std::string>{std::string(NO_CONTACTS)});
  hl::Status child_result;
  fakes.on_start = [&](const std::vector<std::string>& args) {
    ASSERT_EQ(args.size(), 2u);
    testing::internal::CaptureStdout();
    child_result = invitation_clipboard::review_file(args[1], [](const std::string&) { return hl::ui::RESULT_YES; });
    testing::internal::GetCapturedStdout();
  };
  s.load_text(invitation());
  proc(s, Message::command(REVIEW));
  ASSERT_TRUE(child_result.ok()) << child_result.error().display();
  proc(s, Message::timer());
  EXPECT_EQ(s.message, "Action finished. If you accepted the invitation, the contact is now listed above. Return to "
                       "Voice calling to call them.");
  EXPECT_EQ(s.lines, std::vector<std::string>{"Unnamed contact"});
  EXPECT_EQ(s.contact_rows, 1u);
}

// Real children of this program, through the window's own seams.
class LegacyChildren : public LegacyWindow {
 protected:
  void SetUp() override {
    ::setenv("HL_TEST_LEGACY_CHILD", "1", 1);
    real_ = std::make_unique<State>(default_seams());
  }
  void TearDown() override { ::unsetenv("HL_TEST_LEGACY_CHILD"); }
  void run_helper(const std::string& name) {
    auto started = real_->seams.start_child({"--gtest_filter=LegacyChildHelper." + name});
    ASSERT_TRUE(started.ok());
    real_->child = std::move(*started);
    real_->action = "scan-hearthline";
  }
  // Polls as the timer does, at most 20 s.
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!real_->idle() && std::chrono::steady_clock::now() < deadline) {
      real_->poll();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(real_->idle());
  }
  std::unique_ptr<State> real_;
};

TEST_F(LegacyChildren, ExitCodesSignalsAndStopping) {
  run_helper("Exit24");
  wait_idle();
  EXPECT_EQ(real_->message, "This invitation has expired. Ask the sender to create a new invitation.");
  // A child that dies by a signal never reads as a success or as one of the invitation codes.
  run_helper("DieBySignal");
  wait_idle();
  EXPECT_EQ(real_->message, GENERAL_PROBLEM);

  run_helper("Sleep");
  real_->poll();
  EXPECT_FALSE(real_->idle());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(real_->cancel());
  EXPECT_LT(std::chrono::steady_clock::now() - before, STOP_WAIT);
  EXPECT_TRUE(real_->idle());
}

// The Qt side, offscreen.
class LegacyWidgets : public LegacyWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hl::ui::ensure_application());
    LegacyWindow::SetUp();
  }
};

TEST_F(LegacyWidgets, NoHiddenControlsAndKeysChangeNothing) {
  Window w(fakes_.seams());
  for (const char* name : {"button108", "button112", "button113"}) EXPECT_EQ(w.findChild<QWidget*>(name), nullptr);
  for (const char* name : {"button101", "button107", "button109", "button110", "button111", "button114"})
    EXPECT_NE(w.findChild<QPushButton*>(name), nullptr) << name;
  auto* message = w.findChild<QLabel*>("message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  EXPECT_EQ(w.findChild<QListWidget*>("list100")->item(0)->text().toStdString(), NO_CONTACTS);
  w.show();
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    for (QWidget* target : {static_cast<QWidget*>(w.findChild<QPushButton*>("button107")), static_cast<QWidget*>(&w)}) {
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
    }
  }
  EXPECT_TRUE(fakes_.started.empty());
  EXPECT_EQ(message->text().toStdString(), FIRST_MESSAGE);
  EXPECT_TRUE(w.isVisible());
}

TEST_F(LegacyWidgets, DroppedFileLoadsAndMovesTheFocus) {
  const auto file = seat_.root() / "in.hearthline";
  fixtures::write_file(file, invitation());
  Window w(fakes_.seams());
  w.show();
  auto drop = [&w](const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &dropped);
  };
  drop({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
  EXPECT_EQ(w.findChild<QLabel*>("message")->text().toStdString(),
            "Contact invitation loaded. Choose Review and accept to check it before adding this person.");
  auto* review = w.findChild<QPushButton*>("button109");
  EXPECT_TRUE(review->isEnabled());
  EXPECT_EQ(w.focusWidget(), review);
  drop({QUrl::fromLocalFile("/a"), QUrl::fromLocalFile("/b")});
  EXPECT_EQ(w.findChild<QLabel*>("message")->text().toStdString(), "Drop one invitation file at a time.");
}

// Pixels of the picture in either selection colour of the palette.
int highlighted_pixels(QWidget* widget) {
  const QImage shot = widget->grab().toImage();
  const QColor active = widget->palette().color(QPalette::Active, QPalette::Highlight);
  const QColor inactive = widget->palette().color(QPalette::Inactive, QPalette::Highlight);
  int count = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c == active || c == inactive) ++count;
    }
  return count;
}

TEST_F(LegacyWidgets, NoticeRowsNeverLookChosen) {
  fixtures::write_file(contacts() / "broken.json", "{not json");
  Window w(fakes_.seams());
  w.show();
  auto* list = w.findChild<QListWidget*>("list100");
  ASSERT_EQ(list->count(), 2);  // "No contacts yet…" and the problem row
  QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
  QApplication::sendEvent(list, &focus);
  click_row(list, 0);
  click_row(list, 1);
  EXPECT_TRUE(list->selectedItems().isEmpty());
  EXPECT_EQ(list->currentRow(), -1);
  EXPECT_EQ(highlighted_pixels(list->viewport()), 0);
  // Drawn as text, not greyed out.
  EXPECT_EQ(list->item(0)->foreground().color(), list->palette().color(QPalette::Active, QPalette::Text));

  // A contact's row is a row like any other.
  std::filesystem::remove(contacts() / "broken.json");
  record("a.json", "seat-own", "seat-zed");
  w.dispatch(Message::command(REFRESH));
  ASSERT_EQ(list->count(), 1);
  click_row(list, 0);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_GT(highlighted_pixels(list->viewport()), 0);
}

TEST_F(LegacyWidgets, VoiceCallingWaitsForTheAction) {
  Window w(fakes_.seams());
  w.show();
  auto* voice = w.findChild<QPushButton*>("button114");
  ASSERT_NE(voice, nullptr);
  EXPECT_TRUE(voice->isEnabled());
  fakes_.child->polls_left = 1;
  w.findChild<QPushButton*>("button101")->click();
  EXPECT_FALSE(voice->isEnabled());
  voice->click();
  EXPECT_TRUE(fakes_.detached.empty());
  w.dispatch(Message::timer());
  w.dispatch(Message::timer());
  EXPECT_TRUE(voice->isEnabled());
  voice->click();
  EXPECT_EQ(fakes_.detached, std::vector<std::vector<std::string>>{{"voice-ui"}});
}

}  // namespace
