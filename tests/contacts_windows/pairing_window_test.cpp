// The contacts and invitations window: its procedure with scripted boxes, a
// fake clock and captured action starts, and its Qt side on the offscreen platform.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QListWidget>
#include <QMouseEvent>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "contacts/pairing_desktop.hpp"
#include "contacts/pairing_window.hpp"
#include "contacts/pending_contacts.hpp"
#include "platform/os/lock.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/message_box.hpp"
#include "tests/contacts/fixtures.hpp"
#include "tests/contacts_windows/list_clicks.hpp"

namespace {

using namespace pairing_desktop;
using namespace std::chrono_literals;
using list_clicks::click_row;

struct Asked {
  std::string caption;
  std::string text;
  bool no_default;
};

// Scripted seams: answers in order, actions captured instead of started.
struct Fake {
  std::vector<pairing_actions::Action> launched;
  std::vector<Asked> asked;
  std::deque<int> answers;
  std::function<void()> during_ask;
  std::vector<std::string> copied;
  std::string copy_error;
  Clock::time_point now = Clock::time_point{} + 1h;

  Seams seams() {
    return Seams{
        .ask =
            [this](std::string_view caption, std::string_view text, bool no_default) {
              asked.push_back({std::string(caption), std::string(text), no_default});
              if (during_ask) during_ask();
              const int answer = answers.empty() ? 0 : answers.front();
              if (!answers.empty()) answers.pop_front();
              return answer;
            },
        .now = [this] { return now; },
        .launch = [this](pairing_actions::Action a, hl::rt::UnboundedSender<Reply>) { launched.push_back(a); },
        .copy =
            [this](std::string_view text) -> hl::Status {
              if (!copy_error.empty()) return hl::Error::other(copy_error);
              copied.emplace_back(text);
              return hl::Status();
            },
    };
  }
};

Reply reply(std::string action, std::string code, hl::json::Value value, std::string label = "",
            std::string name = "Me") {
  return Reply{std::move(action), std::move(code), std::move(name), std::move(label), std::move(value)};
}
Reply failure(std::string action, std::string code, std::string sentence) {
  return Reply{std::move(action), std::move(code), "Me", "", std::move(sentence)};
}

class PairingWindow : public ::testing::Test {
 protected:
  void SetUp() override { state_ = std::make_unique<State>(fake_.seams()); }
  State& s() { return *state_; }
  void send(Reply r) {
    s().sender.send(std::move(r));
    proc(s(), Message::timer());
  }
  void type(int id, std::string text) { proc(s(), Message::edit(id, std::move(text))); }
  void click(int id) { proc(s(), Message::command(id)); }
  void pending(const std::string& label, const std::string& code) {
    ASSERT_TRUE(pending_contacts::add(label, code, 0, "inv-" + code).ok());
  }

  fixtures::Seat seat_;
  Fake fake_;
  std::unique_ptr<State> state_;
};

TEST_F(PairingWindow, AddRefusesBeforeSendingAnything) {
  pending("Bob", "CODE-1");
  pending("Old", "CODE-2");
  ASSERT_TRUE(pending_contacts::apply("CODE-2", {{"expired", true}}).ok());
  struct Case {
    const char* own;
    const char* contact;
    const char* status;
  } cases[] = {
      {"Alice", "", "Enter the NEW CONTACT'S name above (1–80 characters)."},
      {"Alice", "   ", "Enter the NEW CONTACT'S name above (1–80 characters)."},
      {"Alice", "tab\there", "Enter the NEW CONTACT'S name above (1–80 characters)."},
      {"Alice", "bOB", "That name already has a pending invitation. Select it below to copy its code."},
      {"", "Carol", "Enter your name above first (1–80 characters)."},
  };
  for (const auto& c : cases) {
    type(OWN_NAME, c.own);
    type(NEW_NAME, c.contact);
    click(ADD);
    EXPECT_EQ(s().status, c.status) << c.own << " / " << c.contact;
  }
  EXPECT_TRUE(fake_.launched.empty());
  // An expired row of the same name does not block a new invitation.
  type(OWN_NAME, "  Alice ");
  type(NEW_NAME, "old");
  click(ADD);
  ASSERT_EQ(fake_.launched.size(), 1u);
  EXPECT_EQ(fake_.launched[0].action, "create");
  EXPECT_EQ(fake_.launched[0].name, "Alice");
  EXPECT_EQ(fake_.launched[0].label, "old");
  EXPECT_EQ(fixtures::read_file(seat_.data() / "Voice" / "pairing-name.txt"), "Alice");
}

TEST_F(PairingWindow, CreateShowsTheCodeAndCopiesIt) {
  type(OWN_NAME, "Alice");
  type(NEW_NAME, "Bob");
  click(COPY);
  EXPECT_EQ(s().status, "Create a pairing code first.");
  click(ADD);
  EXPECT_EQ(s().status, "Checking securely...");
  EXPECT_TRUE(s().busy);
  for (bool on : s().enabled) EXPECT_FALSE(on);
  click(ADD);  // ignored while busy
  EXPECT_EQ(fake_.launched.size(), 1u);

  pending("Bob", "CODE-9");  // what the action thread stored
  send(reply("create", "", {{"code", "CODE-9"}}, "Bob", "Alice"));
  EXPECT_FALSE(s().busy);
  EXPECT_EQ(s().code_field, "CODE-9");
  EXPECT_EQ(s().status, "Bob saved as Invitation pending. Copy this code and send it privately. Valid for 24 hours.");
  EXPECT_EQ(s().highlighted, COPY);
  EXPECT_TRUE(s().enabled_of(COPY));
  EXPECT_EQ(s().lines, std::vector<std::string>{"Bob — Invitation pending"});
  click(COPY);
  EXPECT_EQ(fake_.copied, std::vector<std::string>{"CODE-9"});
  EXPECT_TRUE(s().status.starts_with("Code copied. Paste it into your email"));

  send(failure("create", "", "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour."));
  EXPECT_EQ(s().status, "Too many attempts. Wait a minute before retrying. New codes are limited to ten per hour.");
}

TEST_F(PairingWindow, PreviewAsksWithAPlainNameAndAcceptsOnYes) {
  type(OWN_NAME, "Bob");
  click(REVIEW);
  EXPECT_EQ(s().status, "Paste the code you received, then choose Review and accept.");
  type(RECEIVED, " CODE-5 ");
  EXPECT_EQ(s().highlighted, REVIEW);
  click(REVIEW);
  ASSERT_EQ(fake_.launched.size(), 1u);
  EXPECT_EQ(fake_.launched[0].action, "preview");
  EXPECT_EQ(fake_.launched[0].code, "CODE-5");

  // Another person's name: markup stays text, control characters are replaced, 80 characters at most.
  const std::string long_name = "<b>x</b>\x01" + std::string(100, 'n');
  fake_.answers = {ANSWER_YES};
  send(reply("preview", "CODE-5", {{"name", long_name}, {"peer", "seat-alice"}}, "", "Bob"));
  ASSERT_EQ(fake_.asked.size(), 1u);
  EXPECT_EQ(fake_.asked[0].caption, "Add this person?");
  EXPECT_FALSE(fake_.asked[0].no_default);
  const std::string shown = "<b>x</b>\xEF\xBF\xBD" + std::string(71, 'n');
  EXPECT_TRUE(fake_.asked[0].text.starts_with("Connect with " + shown + "?\n\nAccept only if")) << fake_.asked[0].text;
  ASSERT_EQ(fake_.launched.size(), 2u);
  EXPECT_EQ(fake_.launched[1].action, "accept");
  EXPECT_EQ(fake_.launched[1].peer, "seat-alice");
  EXPECT_EQ(fake_.launched[1].name, "Bob");
  EXPECT_EQ(s().status, "Connecting both contacts...");

  send(reply("accept", "CODE-5", {{"name", "Alice"}}));
  EXPECT_EQ(s().status, "Connected with Alice. Both contacts are saved. Next: Return to calling and choose your contact.");
  EXPECT_TRUE(s().success);
  EXPECT_EQ(s().highlighted, RETURN);
}

TEST_F(PairingWindow, PreviewWithoutAValidPeerOffersNoAccept) {
  type(OWN_NAME, "Bob");
  type(RECEIVED, "CODE-5");
  for (const hl::json::Value& value : {hl::json::Value{{"name", "Alice"}},
                                       hl::json::Value{{"name", "Alice"}, {"peer", "seat alice"}},
                                       hl::json::Value{{"name", "Alice"}, {"peer", 7}}}) {
    click(REVIEW);
    send(reply("preview", "CODE-5", value));
    EXPECT_TRUE(s().status.starts_with("This code does not say who created it")) << value.dump();
    EXPECT_FALSE(s().busy);
  }
  EXPECT_TRUE(fake_.asked.empty());
  EXPECT_EQ(fake_.launched.size(), 3u);  // previews only

  // No: nothing is sent.
  click(REVIEW);
  fake_.answers = {hl::ui::RESULT_NO};
  send(reply("preview", "CODE-5", {{"peer", "seat-alice"}}));
  EXPECT_NE(fake_.asked.at(0).text.find("Connect with Unnamed person?"), std::string::npos);
  EXPECT_EQ(s().status, "Not accepted. No contacts were added.");
  EXPECT_EQ(fake_.launched.size(), 4u);
}

TEST_F(PairingWindow, DeleteActsOnTheInvitationChosenBeforeTheBox) {
  pending("Bob", "CODE-1");
  pending("Carol", "CODE-2");
  s().refresh();
  click(DELETE);
  EXPECT_EQ(s().status, "Select a saved invitation first.");
  proc(s(), Message::command(LIST, 0));
  EXPECT_EQ(s().code_field, "CODE-1");
  EXPECT_TRUE(s().enabled_of(DELETE));

  fake_.answers = {hl::ui::RESULT_NO};
  click(DELETE);
  ASSERT_EQ(fake_.asked.size(), 1u);
  EXPECT_EQ(fake_.asked[0].caption, "Delete invitation?");
  EXPECT_TRUE(fake_.asked[0].no_default);
  EXPECT_EQ(fake_.asked[0].text,
            "Delete the invitation for Bob?\n\nAn unused code will stop working. This removes the saved invitation "
            "entry and keeps any existing contact.");
  EXPECT_EQ(s().status, "Invitation kept.");
  EXPECT_TRUE(fake_.launched.empty());

  // The selection moves while the box is open (timer refresh or a click): Bob's code is still the one deleted.
  fake_.answers = {ANSWER_YES};
  fake_.during_ask = [this] { proc(s(), Message::command(LIST, 1)); };
  click(DELETE);
  ASSERT_EQ(fake_.launched.size(), 1u);
  EXPECT_EQ(fake_.launched[0].action, "revoke");
  EXPECT_EQ(fake_.launched[0].code, "CODE-1");
  EXPECT_EQ(s().status, "Deleting invitation securely...");

  ASSERT_TRUE(pending_contacts::forget_after_revoke("CODE-1", {{"inactive", true}, {"accepted", false}}).ok());
  send(reply("revoke", "CODE-1", {{"inactive", true}, {"accepted", false}}));
  EXPECT_EQ(s().status,
            "Invitation deleted. The unused code can no longer be accepted. Existing contacts are preserved.");
  EXPECT_EQ(s().lines, std::vector<std::string>{"Carol — Invitation pending"});
}

TEST_F(PairingWindow, ChecksPendingCodesInTurnEveryTenSeconds) {
  pending("A", "CODE-A");
  pending("B", "CODE-B");
  pending("C", "CODE-C");
  std::vector<std::string> checked;
  auto tick = [&] {
    proc(s(), Message::timer());
    if (!fake_.launched.empty() && fake_.launched.back().action == "status" && s().checking) {
      checked.push_back(fake_.launched.back().code);
      send(reply("status", fake_.launched.back().code, {{"accepted", false}}));
    }
  };
  tick();  // the first tick checks at once
  tick();
  fake_.now += 9s;
  tick();
  fake_.now += 1s;
  tick();
  fake_.now += 10s;
  tick();
  fake_.now += 10s;
  tick();
  EXPECT_EQ(checked, (std::vector<std::string>{"CODE-A", "CODE-B", "CODE-C", "CODE-A"}));

  // No check while a user action runs.
  type(OWN_NAME, "Me");
  type(RECEIVED, "CODE-X");
  click(REVIEW);
  const auto before = fake_.launched.size();
  fake_.now += 60s;
  proc(s(), Message::timer());
  EXPECT_EQ(fake_.launched.size(), before);
}

TEST_F(PairingWindow, StatusRepliesReportAcceptanceAndExpiry) {
  pending("Bob", "CODE-1");
  s().refresh();
  proc(s(), Message::command(LIST, 0));
  proc(s(), Message::timer());
  ASSERT_TRUE(s().checking);
  EXPECT_FALSE(s().enabled_of(DELETE));
  send(failure("status", "CODE-1", "Could not complete pairing. Check your connection and retry. Details: x"));
  EXPECT_EQ(s().status,
            "Invitation check failed; will retry. Could not complete pairing. Check your connection and retry. Details: x");
  EXPECT_FALSE(s().checking);

  fake_.now += 10s;
  proc(s(), Message::timer());
  ASSERT_TRUE(pending_contacts::apply("CODE-1", {{"expired", true}}).ok());
  send(reply("status", "CODE-1", {{"accepted", false}, {"expired", true}}));
  EXPECT_EQ(s().status, "Invitation expired. Its name remains in the list.");
  EXPECT_EQ(s().code_field, "");
  EXPECT_EQ(s().lines, std::vector<std::string>{"Bob — Invitation expired"});
  // Selecting an expired row shows no code.
  proc(s(), Message::command(LIST, 0));
  EXPECT_EQ(s().code_field, "");
  EXPECT_FALSE(s().enabled_of(COPY));
}

TEST_F(PairingWindow, ReceivedCodeMovesTheHighlight) {
  type(RECEIVED, "x");
  EXPECT_EQ(s().highlighted, REVIEW);
  type(RECEIVED, "");
  EXPECT_EQ(s().highlighted, ADD);
  s().current_code = "CODE";
  type(RECEIVED, "  ");
  EXPECT_EQ(s().highlighted, COPY);
}

TEST_F(PairingWindow, StoreAndClipboardFailuresAreToldAndOldRowsKept) {
  pending("Bob", "CODE-1");
  s().refresh();
  proc(s(), Message::command(LIST, 0));
  ASSERT_EQ(s().code_field, "CODE-1");
  const auto store = pending_contacts::path();
  ASSERT_TRUE(store.ok());
  fixtures::write_file(*store, "{broken");
  const auto broken = pending_contacts::load();
  ASSERT_FALSE(broken.ok());
  const std::string why = broken.error().display();

  // The list is not emptied by a refresh that failed.
  const auto version = s().list_version;
  s().refresh();
  EXPECT_EQ(s().status, "Could not load invitation history: " + why);
  EXPECT_EQ(s().lines, std::vector<std::string>{"Bob — Invitation pending"});
  EXPECT_EQ(s().rows.size(), 1u);
  EXPECT_EQ(s().list_version, version);
  EXPECT_EQ(s().selected_code(), std::optional<std::string>("CODE-1"));

  type(OWN_NAME, "Alice");
  type(NEW_NAME, "Carol");
  click(ADD);
  EXPECT_EQ(s().status, "Could not read pending contacts: " + why);
  EXPECT_TRUE(fake_.launched.empty());

  // The own name cannot be written where a folder stands.
  std::filesystem::create_directories(seat_.data() / "Voice" / "pairing-name.txt");
  type(RECEIVED, "CODE-X");
  click(REVIEW);
  EXPECT_TRUE(s().status.starts_with("Could not save your name: ")) << s().status;
  EXPECT_GT(s().status.size(), std::string("Could not save your name: ").size());
  EXPECT_TRUE(fake_.launched.empty());

  fake_.copy_error = "CLIPBOARD_BUSY";
  click(COPY);
  EXPECT_EQ(s().status, "Could not copy code: CLIPBOARD_BUSY");
  EXPECT_FALSE(s().success);
}

TEST_F(PairingWindow, RotationSkipsSettledRowsAndWaitsForOpenBoxes) {
  pending("Done", "CODE-D");
  pending("Old", "CODE-E");
  pending("Open", "CODE-P");
  ASSERT_TRUE(pending_contacts::apply("CODE-E", {{"expired", true}}).ok());
  ASSERT_TRUE(pending_contacts::apply("CODE-D", {{"accepted", true}, {"peer", "install-peer-d"}}).ok());
  std::vector<std::string> checked;
  for (int i = 0; i < 4; ++i) {
    proc(s(), Message::timer());
    ASSERT_FALSE(fake_.launched.empty());
    checked.push_back(fake_.launched.back().code);
    send(reply("status", fake_.launched.back().code, {{"accepted", false}}));
    fake_.now += 10s;
  }
  ASSERT_EQ(s().rows.size(), 3u);
  EXPECT_EQ(s().rows[0].value("state", ""), "accepted");
  EXPECT_EQ(s().rows[1].value("state", ""), "expired");
  EXPECT_EQ(checked, std::vector<std::string>(4, "CODE-P"));

  // While a box is open (its nested loop runs the timer), no check starts.
  std::size_t started_in_box = 0;
  fake_.during_ask = [&] {
    const auto at = fake_.launched.size();
    fake_.now += 60s;
    proc(s(), Message::timer());
    proc(s(), Message::timer());
    started_in_box += fake_.launched.size() - at;
  };
  fake_.answers = {ANSWER_YES + 1};  // No
  s().refresh();
  proc(s(), Message::command(LIST, 2));
  click(DELETE);
  type(OWN_NAME, "Me");
  type(RECEIVED, "CODE-X");
  click(REVIEW);
  fake_.answers = {ANSWER_YES + 1};
  send(reply("preview", "CODE-X", {{"name", "Zed"}, {"peer", "install-peer-z"}}));
  ASSERT_EQ(fake_.asked.size(), 2u);
  EXPECT_EQ(started_in_box, 0u);
}

TEST(PairingText, FieldsAndForeignNames) {
  EXPECT_EQ(get("  Alice \n"), "Alice");
  EXPECT_EQ(get(std::string(300, 'a')), std::string(255, 'a'));
  // Cut inside a surrogate pair: the lone half becomes U+FFFD.
  EXPECT_EQ(get(std::string(254, 'a') + "\xF0\x9F\x98\x80"), std::string(254, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(shown_name("a\tb\xC2\x85" "c"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(shown_name(std::string(80, 'x') + "y"), std::string(80, 'x'));
  EXPECT_EQ(shown_name("\xC3\xA9\xFF"), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(PairingThreads, ClosingWaitsBoundedForRunningActions) {
  fixtures::Seat seat;  // no server setting reachable: the action fails quickly
  ::setenv("HEARTHLINE_SERVER_URL", "https://127.0.0.1:9", 1);
  ActionThreads threads;
  auto [sender, receiver] = hl::rt::unbounded_channel<Reply>();
  threads.launch({"create", "", "Me", "", "Bob"}, sender);
  EXPECT_TRUE(threads.wait_idle(15s));
  auto got = receiver.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::get<std::string>(got.value().result).starts_with("Could not complete pairing."));
  EXPECT_TRUE(threads.wait_idle(0ms));
}

// The Qt side, offscreen.
class PairingWidgets : public PairingWindow {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hl::ui::ensure_application());
    PairingWindow::SetUp();
  }
  // Dan's invitation is created; the reply reaches the window at its next tick.
  void create_dan(Window& w) {
    w.state().own_name = "Alice";
    w.state().new_name = "Dan";
    w.dispatch(Message::command(ADD));
    pending("Dan", "CODE-9");
    w.state().sender.send(reply("create", "", {{"code", "CODE-9"}}, "Dan", "Alice"));
    w.dispatch(Message::timer());
  }
  template <class T>
  T* find(Window& w, const QString& name) {
    auto* found = w.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name.toStdString();
    return found;
  }
};

TEST_F(PairingWidgets, ProgrammaticListChangesAreNotUserChoices) {
  pending("<b>Bob</b> & co", "CODE-1");
  pending("Carol", "CODE-2");
  Window w(fake_.seams());
  auto* list = find<QListWidget>(w, "list14");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text().toStdString(), "<b>Bob</b> & co — Invitation pending");
  list->setCurrentRow(1);  // as a click does
  EXPECT_EQ(find<QLineEdit>(w, "field11")->text(), "CODE-2");
  EXPECT_TRUE(find<QWidget>(w, "button305")->isEnabled());
  // A new code arrives and the list is filled again with Carol still selected: that
  // re-selection is the program's, so the new code stays in the code field.
  create_dan(w);
  EXPECT_EQ(list->count(), 3);
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_EQ(w.state().current_code, "CODE-9");
  EXPECT_EQ(find<QLineEdit>(w, "field11")->text(), "CODE-9");
}

TEST_F(PairingWidgets, TextsArePlainAndFieldsReachTheProcedure) {
  Window w(fake_.seams());
  auto* status = find<QLabel>(w, "status");
  EXPECT_EQ(status->textFormat(), Qt::PlainText);
  EXPECT_EQ(status->text().toStdString(), FIRST_STATUS);
  find<QLineEdit>(w, "field10")->setText("Alice");
  find<QLineEdit>(w, "field13")->setText("<i>Bob</i>");
  find<QWidget>(w, "button301")->setFocus();
  static_cast<QAbstractButton*>(find<QWidget>(w, "button301"))->click();
  ASSERT_EQ(fake_.launched.size(), 1u);
  EXPECT_EQ(fake_.launched[0].label, "<i>Bob</i>");
  EXPECT_EQ(status->text().toStdString(), "Checking securely...");
  EXPECT_FALSE(find<QWidget>(w, "button304")->isEnabled());
  static_cast<QAbstractButton*>(find<QWidget>(w, "button304"))->click();  // disabled: nothing happens
  EXPECT_FALSE(w.finished());
  w.dispatch(Message::command(RETURN));  // the procedure closes also while busy
  EXPECT_TRUE(w.finished());
}

TEST_F(PairingWidgets, OwnNameComesFromItsFile) {
  fixtures::write_file(seat_.data() / "Voice" / "pairing-name.txt", "  Alice\n");
  Window w(fake_.seams());
  EXPECT_EQ(find<QLineEdit>(w, "field10")->text(), "Alice");
  fixtures::write_file(seat_.data() / "Voice" / "pairing-name.txt", "\xFF\xFE");
  Window other(fake_.seams());
  EXPECT_EQ(find<QLineEdit>(other, "field10")->text(), "");
}

TEST_F(PairingWidgets, AClickOnTheChosenRowBringsItsCodeBack) {
  pending("Bob", "CODE-1");
  Window w(fake_.seams());
  w.show();
  auto* list = find<QListWidget>(w, "list14");
  auto* code = find<QLineEdit>(w, "field11");
  click_row(list, 0);
  EXPECT_EQ(code->text(), "CODE-1");
  // A new code is shown while Bob's row stays chosen.
  create_dan(w);
  ASSERT_EQ(list->currentRow(), 0);
  ASSERT_EQ(code->text(), "CODE-9");
  click_row(list, 0);
  EXPECT_EQ(code->text(), "CODE-1");
  EXPECT_EQ(w.state().current_code, "CODE-1");
}

// The colour in the middle of a button's left margin, away from its caption.
QColor button_colour(Window& w, int id) {
  auto* button = w.findChild<QWidget*>(QStringLiteral("button%1").arg(id));
  EXPECT_NE(button, nullptr) << id;
  if (!button) return {};
  return button->grab().toImage().pixelColor(2, button->height() / 2);
}

TEST_F(PairingWidgets, ButtonColoursFollowTheHighlightAndSuccess) {
  const QColor blue(0, 90, 182), green(32, 117, 53), grey(232, 232, 232), off(238, 238, 238);
  pending("Bob", "CODE-1");
  Window w(fake_.seams());
  w.show();
  const struct {
    const char* when;
    std::function<void()> step;
    std::vector<std::pair<int, QColor>> colours;
  } cases[] = {
      {"at start", [] {}, {{ADD, blue}, {REVIEW, grey}, {RETURN, grey}, {COPY, off}, {DELETE, off}}},
      {"a received code", [&] { w.dispatch(Message::edit(RECEIVED, "CODE-X")); }, {{REVIEW, blue}, {ADD, grey}}},
      {"busy", [&] {
         w.dispatch(Message::edit(OWN_NAME, "Me"));
         w.dispatch(Message::command(REVIEW));
       },
       {{ADD, off}, {REVIEW, off}, {RETURN, off}}},
      {"accepted", [&] {
         w.state().sender.send(reply("accept", "CODE-X", {{"name", "Zed"}}));
         w.dispatch(Message::timer());
       },
       {{RETURN, green}, {ADD, grey}, {REVIEW, grey}}},
  };
  for (const auto& c : cases) {
    c.step();
    for (const auto& [id, colour] : c.colours)
      EXPECT_EQ(button_colour(w, id).name().toStdString(), colour.name().toStdString()) << c.when << " " << id;
  }
}

TEST(PairingRun, SecondWindowAndFailedMessageLoop) {
  fixtures::Seat seat;
  ASSERT_TRUE(hl::ui::ensure_application());
  {
    auto held = hl::os::NamedLock::try_acquire(MUTEX_NAME);
    ASSERT_TRUE(held.ok() && held->has_value());
    // Already open: the box cannot be shown offscreen, and the role still succeeds without a window.
    EXPECT_TRUE(run().ok());
  }
  QTimer::singleShot(300, [] { QCoreApplication::exit(3); });
  const auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), std::string(MESSAGE_LOOP_FAILED) + ": 3");
}

TEST(PairingRun, AlreadyOpenNoticeHasOnlyAnOkButton) {
  fixtures::Seat seat;
  auto held = hl::os::NamedLock::try_acquire(MUTEX_NAME);
  ASSERT_TRUE(held.ok() && held->has_value());
  struct Shown {
    std::string caption, text;
    hl::ui::Buttons buttons;
    hl::ui::Icon icon;
  };
  std::vector<Shown> shown;
  const auto result = run([&](std::string_view caption, std::string_view text, hl::ui::Buttons b, hl::ui::Icon i) {
    shown.push_back({std::string(caption), std::string(text), b, i});
  });
  EXPECT_TRUE(result.ok());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, "Contacts");
  EXPECT_EQ(shown[0].text, "The Contacts window is already open. Switch to it to add a person.");
  EXPECT_EQ(shown[0].buttons, hl::ui::Buttons::Ok);
  EXPECT_EQ(shown[0].icon, hl::ui::Icon::None);
}

// A server that takes connections and never answers: an action waits for its request's time limit.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PairingRun, ClosingFreesTheWindowLockBeforeWaitingForActions) {
  fixtures::Seat seat;
  ASSERT_TRUE(hl::ui::ensure_application());
  SilentServer server;
  ::setenv("HEARTHLINE_SERVER_URL", server.url().c_str(), 1);
  std::atomic<bool> returned{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> free_while_waiting{false};
  std::thread watcher;
  // Once the window shows: create an invitation (the action waits on the silent server), then close.
  QTimer::singleShot(300, [&] {
    Window* window = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* w = dynamic_cast<Window*>(top)) window = w;
    ASSERT_NE(window, nullptr);
    window->findChild<QLineEdit*>("field10")->setText("Alice");
    window->findChild<QLineEdit*>("field13")->setText("Bob");
    static_cast<QAbstractButton*>(window->findChild<QWidget*>("button301"))->click();
    EXPECT_TRUE(window->state().busy);
    window->close();
    closed = true;
    watcher = std::thread([&] {
      while (!returned) {
        auto taken = hl::os::NamedLock::try_acquire(MUTEX_NAME);
        if (taken.ok() && taken->has_value()) {
          free_while_waiting = !returned;
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  });
  const auto started = Clock::now();
  const auto result = run();
  returned = true;
  const auto took = Clock::now() - started;
  if (watcher.joinable()) watcher.join();
  EXPECT_TRUE(result.ok());
  ASSERT_TRUE(closed);
  // run waited for the action (its request's time limit), and the lock was free meanwhile.
  EXPECT_GT(took, 2s);
  EXPECT_LT(took, CLOSE_WAIT + 5s);
  EXPECT_TRUE(free_while_waiting);
  ::unsetenv("HEARTHLINE_SERVER_URL");
}

}  // namespace
