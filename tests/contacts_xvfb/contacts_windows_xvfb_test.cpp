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
#include "tests/contacts_xvfb/driver.hpp"
#include "tests/integration/two_seats.hpp"

namespace {

using namespace std::chrono_literals;
using xvfb::eventually;

std::filesystem::path screenshots() {
  return std::filesystem::path(HEARTHLINE_BINARY).parent_path() / "screenshots";
}

class WindowsOnXvfb : public two_seats::TwoSeats {
 protected:
  void SetUp() override {
    TwoSeats::SetUp();
    try {
      display_.emplace();
    } catch (const std::exception& e) {
      FAIL() << e.what() << " (scripts/install-deps installs Xvfb and openbox)";
    }
    x_.emplace(*display_);
  }

  // Starts the program for a seat with its own data folder and its own runtime folder (named locks).
  x_display::Child& start(const std::string& seat, const std::string& role, const char* scale = "1") {
    become(seat);
    const auto run = folder(seat) / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    x_display::Environment env = display_->env();
    env["XDG_RUNTIME_DIR"] = run.string();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["QT_SCALE_FACTOR"] = scale;
    children_.push_back(std::make_unique<x_display::Child>(std::vector<std::string>{HEARTHLINE_BINARY, role}, env));
    return *children_.back();
  }

  // Closes the window as a user does and expects the process to end successfully.
  void close(x_display::Child& child, const std::string& id) {
    x_->close(id);
    EXPECT_EQ(child.wait_exit(25s), std::optional<int>(0)) << child.output();
  }

  hl::json::Value rows(const std::string& seat) const {
    const auto text = two_seats::read_file(folder(seat) / "Hearthline" / "Voice" / "pending-invitations.json");
    auto parsed = hl::json::parse(text);
    return parsed ? (*parsed)["rows"] : hl::json::Value::array();
  }

  // Chooses a row and asks to delete it; retried while the window is still busy with its last reply.
  std::string delete_box(pid_t pid, const std::string& window, bool second_row) {
    std::string box;
    eventually([&] {
      x_->click(window, 200, 311);
      if (second_row) x_->key("Down");
      x_->click(window, 556, 284);  // Delete invitation
      box = x_->window(pid, "^Delete invitation\\?$", 2s);
      return !box.empty();
    });
    return box;
  }

  std::optional<x_display::Display> display_;
  std::optional<xvfb::Driver> x_;
  std::vector<std::unique_ptr<x_display::Child>> children_;
};

TEST_F(WindowsOnXvfb, ContactsWindowPairsTwoSeatsByCode) {
  auto& ca = start("A", "contacts-ui");
  const std::string a = x_->window(ca.pid(), "Contacts & invitations");
  ASSERT_FALSE(a.empty());
  x_->fill(a, 200, 88, "Alice");
  x_->fill(a, 200, 151, "Bob");
  x_->click(a, 174, 198);  // Add contact & create invitation
  ASSERT_TRUE(eventually([&] { return rows("A").size() == 1; }));
  const std::string code = rows("A")[0].value("code", "");
  ASSERT_FALSE(code.empty());
  std::this_thread::sleep_for(1500ms);  // the window shows the code once its timer has read the reply
  x_->click(a, 556, 244);  // Copy invitation code
  std::this_thread::sleep_for(2s);
  x_->screenshot(a, screenshots() / "contacts-a-code-1.0.png");

  ASSERT_TRUE(std::filesystem::is_empty(folder("B")));  // B has run nothing before
  auto& cb = start("B", "contacts-ui");
  const std::string b = x_->window(cb.pid(), "Contacts & invitations");
  ASSERT_FALSE(b.empty());
  x_->fill(b, 200, 88, "Bob");
  x_->click(b, 200, 476);
  x_->key("ctrl+v");  // Bob pastes the code Alice copied
  x_->click(b, 556, 476);  // Review invitation
  const std::string ask = x_->window(cb.pid(), "^Add this person\\?$");
  ASSERT_FALSE(ask.empty()) << "no preview box";
  x_->screenshot(ask, screenshots() / "contacts-b-preview-box-1.0.png");
  x_->activate(ask);
  x_->key("Return");  // Yes
  const auto b_cache = folder("B") / "Hearthline" / "Voice" / "paired-contacts.json";
  const bool paired = eventually([&] { return two_seats::read_file(b_cache).find(seat_id("A")) != std::string::npos; });
  if (!paired) x_->screen(screenshots() / "failed-contacts.png");
  ASSERT_TRUE(paired);
  const std::string connected = "Connected with Alice. Both contacts are saved. Next: Return to calling and choose your "
                                "contact.";
  std::string status;
  EXPECT_TRUE(eventually([&] { return (status = x_->text(b, 24, 510, 640, 90)) == connected; }, 10s)) << status;
  x_->screenshot(b, screenshots() / "contacts-b-connected-1.0.png");

  // A's status check (every 10 s) sees the acceptance.
  ASSERT_TRUE(eventually([&] { return rows("A")[0].value("state", "") == "accepted"; }, 30s));
  std::this_thread::sleep_for(1s);
  x_->screenshot(a, screenshots() / "contacts-a-accepted-1.0.png");

  // A second invitation, kept at the first question (No is the default) and deleted at the second.
  x_->fill(a, 200, 151, "Carol");
  x_->click(a, 174, 198);
  ASSERT_TRUE(eventually([&] { return rows("A").size() == 2; }));
  std::string confirm = delete_box(ca.pid(), a, true);  // Carol, the second row
  ASSERT_FALSE(confirm.empty());
  x_->screenshot(confirm, screenshots() / "contacts-a-delete-box-1.0.png");
  x_->activate(confirm);
  x_->key("Return");
  ASSERT_TRUE(x_->gone(confirm));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(rows("A").size(), 2u);
  confirm = delete_box(ca.pid(), a, true);
  ASSERT_FALSE(confirm.empty());
  x_->activate(confirm);
  x_->key("alt+y");
  ASSERT_TRUE(eventually([&] { return rows("A").size() == 1; }));
  EXPECT_EQ(rows("A")[0].value("label", ""), "Bob");

  // Without the server a delete is refused and the entry stays.
  server_.stop();
  confirm = delete_box(ca.pid(), a, false);
  ASSERT_FALSE(confirm.empty());
  x_->activate(confirm);
  x_->key("alt+y");
  ASSERT_TRUE(x_->gone(confirm));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(rows("A").size(), 1u);
  x_->screenshot(a, screenshots() / "contacts-a-delete-refused-1.0.png");

  close(cb, b);
  close(ca, a);

  auto& cbig = start("A", "contacts-ui", "1.5");
  const std::string scaled = x_->window(cbig.pid(), "Contacts & invitations");
  ASSERT_FALSE(scaled.empty());
  std::this_thread::sleep_for(1s);
  x_->screenshot(scaled, screenshots() / "contacts-a-1.5.png");
  close(cbig, scaled);
}

TEST_F(WindowsOnXvfb, LegacyWindowCreatesAndReviewsAnInvitationFile) {
  const auto file = std::filesystem::path(server_.data_dir()) / "invite.hearthline";
  auto& ca = start("A", "legacy-contacts-ui");
  const std::string a = x_->window(ca.pid(), "Legacy invitations");
  ASSERT_FALSE(a.empty());
  x_->click(a, 129, 297);  // Create invitation: a "create-invitation-file" child
  // "Save invitation..." is enabled once the child's invitation is loaded.
  std::string save;
  ASSERT_TRUE(eventually([&] {
    x_->click(a, 351, 297);
    save = x_->window(ca.pid(), "^Save invitation to send$", 1s);
    return !save.empty();
  }, 40s));
  x_->screenshot(save, screenshots() / "legacy-a-save-dialog-1.0.png");
  x_->activate(save);
  x_->key("ctrl+a");
  x_->type(file.string());
  // A completion list may take the first Return.
  const bool saved = eventually([&] {
    x_->key("Return");
    return x_->gone(save, 2s);
  }, 10s);
  if (!saved) x_->screen(screenshots() / "failed-legacy.png");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_TRUE(two_seats::read_file(file).starts_with("HEARTHLINE-INVITATION-V1:"));
  std::this_thread::sleep_for(500ms);
  x_->screenshot(a, screenshots() / "legacy-a-saved-1.0.png");

  // B's seat starts from an empty data folder: no identity, no contacts.
  ASSERT_TRUE(std::filesystem::is_empty(folder("B")));
  auto& cb = start("B", "legacy-contacts-ui");
  const std::string b = x_->window(cb.pid(), "Legacy invitations");
  ASSERT_FALSE(b.empty());
  x_->click(b, 129, 375);  // Open invitation...
  const std::string open = x_->window(cb.pid(), "^Open invitation$");
  ASSERT_FALSE(open.empty());
  x_->activate(open);
  x_->key("ctrl+a");
  x_->type(file.string());
  ASSERT_TRUE(eventually([&] {
    x_->key("Return");
    return x_->gone(open, 2s);
  }, 10s));
  std::this_thread::sleep_for(500ms);
  x_->screenshot(b, screenshots() / "legacy-b-loaded-1.0.png");
  x_->click(b, 351, 375);  // Review and accept: a "review-invitation-file" child asks for consent
  const std::string consent = x_->window(0, "^Hearthline$", 30s);
  ASSERT_FALSE(consent.empty()) << "no consent box";
  x_->screenshot(consent, screenshots() / "legacy-b-consent-box-1.0.png");
  x_->activate(consent);
  x_->key("Return");  // Yes is the default
  const auto contacts = folder("B") / "Hearthline" / "Contacts";
  const bool accepted = eventually([&] {
    return std::filesystem::exists(contacts) && !std::filesystem::is_empty(contacts);
  });
  if (!accepted) x_->screen(screenshots() / "failed-legacy.png");
  ASSERT_TRUE(accepted);
  // The window's next poll sees the child's end: A is listed (under no name yet) and the message says so.
  const std::string finished =
      "Action finished. If you accepted the invitation, the contact is now listed above. Return to Voice calling to "
      "call them.";
  std::string message, row;
  const bool shown = eventually([&] {
    message = x_->text(b, 24, 454, 700, 64);
    row = x_->text(b, 26, 106, 696, 18);
    return message == finished && row == "Unnamed contact";
  }, 15s);
  EXPECT_TRUE(shown) << "message: " << message << "\nrow: " << row << "\n(read with tesseract: scripts/install-deps)";
  x_->screenshot(b, screenshots() / "legacy-b-accepted-1.0.png");

  close(ca, a);
  close(cb, b);
  // A knows nobody yet: its list holds only the notice row, which never looks chosen.
  auto& abig = start("A", "legacy-contacts-ui", "1.5");
  const std::string a_scaled = x_->window(abig.pid(), "Legacy invitations");
  ASSERT_FALSE(a_scaled.empty());
  x_->click(a_scaled, 300, 168);  // on the row (window pixels at scale 1.5)
  std::this_thread::sleep_for(500ms);
  x_->screenshot(a_scaled, screenshots() / "legacy-a-notice-1.5.png");
  close(abig, a_scaled);
  auto& cbig = start("B", "legacy-contacts-ui", "1.5");
  const std::string scaled = x_->window(cbig.pid(), "Legacy invitations");
  ASSERT_FALSE(scaled.empty());
  std::this_thread::sleep_for(1s);
  x_->screenshot(scaled, screenshots() / "legacy-b-1.5.png");
  close(cbig, scaled);
}

}  // namespace
