// Whole-program tests of both contacts windows on Xvfb with openbox, driven
// through their controls with xdotool: two seats with their own data folders
// become contacts by pairing code and by an invitation file, against
// hearthline-signal. Screenshots (scale 1.0 and 1.5) go to the build folder's
// "screenshots".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "contacts/pending_contacts.hpp"
#include "platform/json/json.hpp"
#include "tests/contacts_xvfb/display.hpp"
#include "tests/integration/two_seats.hpp"

namespace {

using namespace std::chrono_literals;
using xvfb::click;
using xvfb::eventually;
using xvfb::key;
using xvfb::type;

std::filesystem::path screenshots() {
  return std::filesystem::path(HEARTHLINE_BINARY).parent_path() / "screenshots";
}

class WindowsOnXvfb : public two_seats::TwoSeats {
 protected:
  void SetUp() override {
    TwoSeats::SetUp();
    display_.start();
  }
  void TearDown() override {
    for (pid_t pid : started_) xvfb::wait_exit(pid, 1ms);
  }

  // Starts the program for a seat with its own data folder and its own runtime folder (named locks).
  pid_t start(const std::string& seat, const std::string& role, const char* scale = "1") {
    become(seat);
    const auto run = folder(seat) / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("QT_SCALE_FACTOR", scale, 1);
    const pid_t pid = xvfb::spawn({HEARTHLINE_BINARY, role});
    EXPECT_GT(pid, 0);
    started_.push_back(pid);
    return pid;
  }

  // Closes the window as a user does and expects the process to end successfully.
  void close(pid_t pid, const std::string& id) {
    xvfb::close_window(id);
    EXPECT_EQ(xvfb::wait_exit(pid, 25s), 0);
    std::erase(started_, pid);
  }

  hl::json::Value rows(const std::string& seat) const {
    const auto text = two_seats::read_file(folder(seat) / "Hearthline" / "Voice" / "pending-invitations.json");
    auto parsed = hl::json::parse(text);
    return parsed ? (*parsed)["rows"] : hl::json::Value::array();
  }

  // Replaces a field's text the way a user does.
  static void fill(const std::string& window, int x, int y, const std::string& text) {
    click(window, x, y);
    key("ctrl+a");
    type(text);
  }

  // Chooses a row and asks to delete it; retried while the window is still busy with its last reply.
  static std::string delete_box(pid_t pid, const std::string& window, bool second_row) {
    std::string box;
    eventually([&] {
      click(window, 200, 311);
      if (second_row) key("Down");
      click(window, 556, 284);  // Delete invitation
      box = xvfb::window(pid, "^Delete invitation\\?$", 2s);
      return !box.empty();
    });
    return box;
  }

  xvfb::Display display_;
  std::vector<pid_t> started_;
};

TEST_F(WindowsOnXvfb, ContactsWindowPairsTwoSeatsByCode) {
  const pid_t pa = start("A", "contacts-ui");
  const std::string a = xvfb::window(pa, "Contacts & invitations");
  ASSERT_FALSE(a.empty());
  fill(a, 200, 88, "Alice");
  fill(a, 200, 151, "Bob");
  click(a, 174, 198);  // Add contact & create invitation
  ASSERT_TRUE(eventually([&] { return rows("A").size() == 1; }));
  const std::string code = rows("A")[0].value("code", "");
  ASSERT_FALSE(code.empty());
  std::this_thread::sleep_for(1500ms);  // the window shows the code once its timer has read the reply
  click(a, 556, 244);  // Copy invitation code
  std::this_thread::sleep_for(2s);
  xvfb::screenshot(a, screenshots() / "contacts-a-code-1.0.png");

  const pid_t pb = start("B", "contacts-ui");
  const std::string b = xvfb::window(pb, "Contacts & invitations");
  ASSERT_FALSE(b.empty());
  fill(b, 200, 88, "Bob");
  click(b, 200, 476);
  key("ctrl+v");  // Bob pastes the code Alice copied
  click(b, 556, 476);  // Review invitation
  const std::string ask = xvfb::window(pb, "^Add this person\\?$");
  ASSERT_FALSE(ask.empty()) << "no preview box";
  xvfb::screenshot(ask, screenshots() / "contacts-b-preview-box-1.0.png");
  xvfb::activate(ask);
  key("Return");  // Yes
  const auto b_cache = folder("B") / "Hearthline" / "Voice" / "paired-contacts.json";
  const bool paired = eventually([&] { return two_seats::read_file(b_cache).find(seat_id("A")) != std::string::npos; });
  if (!paired) xvfb::screen(screenshots() / "failed-contacts.png");
  ASSERT_TRUE(paired);
  std::this_thread::sleep_for(1s);
  xvfb::screenshot(b, screenshots() / "contacts-b-connected-1.0.png");

  // A's status check (every 10 s) sees the acceptance.
  ASSERT_TRUE(eventually([&] { return rows("A")[0].value("state", "") == "accepted"; }, 30s));
  std::this_thread::sleep_for(1s);
  xvfb::screenshot(a, screenshots() / "contacts-a-accepted-1.0.png");

  // A second invitation, kept at the first question (No is the default) and deleted at the second.
  fill(a, 200, 151, "Carol");
  click(a, 174, 198);
  ASSERT_TRUE(eventually([&] { return rows("A").size() == 2; }));
  std::string confirm = delete_box(pa, a, true);  // Carol, the second row
  ASSERT_FALSE(confirm.empty());
  xvfb::screenshot(confirm, screenshots() / "contacts-a-delete-box-1.0.png");
  xvfb::activate(confirm);
  key("Return");
  ASSERT_TRUE(xvfb::gone(confirm));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rows("A").size(), 2u);
  confirm = delete_box(pa, a, true);
  ASSERT_FALSE(confirm.empty());
  xvfb::activate(confirm);
  key("alt+y");
  ASSERT_TRUE(eventually([&] { return rows("A").size() == 1; }));
  EXPECT_EQ(rows("A")[0].value("label", ""), "Bob");

  // Without the server a delete is refused and the entry stays.
  server_.stop();
  confirm = delete_box(pa, a, false);
  ASSERT_FALSE(confirm.empty());
  xvfb::activate(confirm);
  key("alt+y");
  ASSERT_TRUE(xvfb::gone(confirm));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(rows("A").size(), 1u);
  xvfb::screenshot(a, screenshots() / "contacts-a-delete-refused-1.0.png");

  close(pb, b);
  close(pa, a);

  const pid_t big = start("A", "contacts-ui", "1.5");
  const std::string scaled = xvfb::window(big, "Contacts & invitations");
  ASSERT_FALSE(scaled.empty());
  std::this_thread::sleep_for(1s);
  xvfb::screenshot(scaled, screenshots() / "contacts-a-1.5.png");
  close(big, scaled);
}

TEST_F(WindowsOnXvfb, LegacyWindowCreatesAndReviewsAnInvitationFile) {
  const auto file = std::filesystem::path(server_.data_dir()) / "invite.hearthline";
  const pid_t pa = start("A", "legacy-contacts-ui");
  const std::string a = xvfb::window(pa, "Legacy invitations");
  ASSERT_FALSE(a.empty());
  click(a, 129, 297);  // Create invitation: a "create-invitation-file" child
  // "Save invitation..." is enabled once the child's invitation is loaded.
  std::string save;
  ASSERT_TRUE(eventually([&] {
    click(a, 351, 297);
    save = xvfb::window(pa, "^Save invitation to send$", 1s);
    return !save.empty();
  }, 40s));
  xvfb::screenshot(a, screenshots() / "legacy-a-created-1.0.png");
  xvfb::activate(save);
  key("ctrl+a");
  type(file.string());
  // A completion list may take the first Return.
  const bool saved = eventually([&] {
    key("Return");
    return xvfb::gone(save, 2s);
  }, 10s);
  if (!saved) xvfb::screen(screenshots() / "failed-legacy.png");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_TRUE(two_seats::read_file(file).starts_with("HEARTHLINE-INVITATION-V1:"));

  // B's seat has its device identity already (as after its first start of the program).
  ASSERT_EQ(role("B", {"introduction"}).exit_code, 0);
  const pid_t pb = start("B", "legacy-contacts-ui");
  const std::string b = xvfb::window(pb, "Legacy invitations");
  ASSERT_FALSE(b.empty());
  click(b, 129, 375);  // Open invitation...
  const std::string open = xvfb::window(pb, "^Open invitation$");
  ASSERT_FALSE(open.empty());
  xvfb::activate(open);
  key("ctrl+a");
  type(file.string());
  ASSERT_TRUE(eventually([&] {
    key("Return");
    return xvfb::gone(open, 2s);
  }, 10s));
  std::this_thread::sleep_for(500ms);
  xvfb::screenshot(b, screenshots() / "legacy-b-loaded-1.0.png");
  click(b, 351, 375);  // Review and accept: a "review-invitation-file" child asks for consent
  const std::string consent = xvfb::window(0, "^Hearthline$", 30s);
  ASSERT_FALSE(consent.empty()) << "no consent box";
  xvfb::screenshot(consent, screenshots() / "legacy-b-consent-box-1.0.png");
  xvfb::activate(consent);
  key("Return");  // Yes is the default
  const auto contacts = folder("B") / "Hearthline" / "Contacts";
  const bool accepted = eventually([&] {
    return std::filesystem::exists(contacts) && !std::filesystem::is_empty(contacts);
  });
  if (!accepted) xvfb::screen(screenshots() / "failed-legacy.png");
  ASSERT_TRUE(accepted);
  std::this_thread::sleep_for(2500ms);  // the window's next poll sees the child's end and refreshes
  xvfb::screenshot(b, screenshots() / "legacy-b-accepted-1.0.png");

  close(pa, a);
  close(pb, b);
  const pid_t big = start("B", "legacy-contacts-ui", "1.5");
  const std::string scaled = xvfb::window(big, "Legacy invitations");
  ASSERT_FALSE(scaled.empty());
  std::this_thread::sleep_for(1s);
  xvfb::screenshot(scaled, screenshots() / "legacy-b-1.5.png");
  close(big, scaled);
}

}  // namespace
