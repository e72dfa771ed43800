// The contacts window against hearthline-signal, offscreen: real action
// threads, two seats in turn, the server's refusals and a store lock held by
// another process.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <thread>

#include "contacts/pairing.hpp"
#include "contacts/pairing_window.hpp"
#include "contacts/pending_contacts.hpp"
#include "platform/os/process.hpp"
#include "platform/ui/application.hpp"
#include "tests/integration/two_seats.hpp"

namespace {

using namespace pairing_desktop;
using namespace std::chrono_literals;

// Run as a child: holds the store lock until killed, and says so with a file.
TEST(PairingLockHolder, Hold) {
  const char* marker = std::getenv("HL_TEST_PAIRING_LOCK_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "helper";
  auto lock = pending_contacts::StoreLock::acquire();
  if (!lock) ::_exit(3);
  std::ofstream(marker) << "held";
  std::this_thread::sleep_for(60s);
}

class PairingServer : public two_seats::TwoSeats {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hl::ui::ensure_application());
    TwoSeats::SetUp();
  }

  // The real seams, except that boxes answer Yes and the clock can be moved on.
  Seams seams() {
    Seams s = default_seams(threads_);
    s.ask = [this](std::string_view caption, std::string_view text, bool) {
      asked_.push_back(std::string(caption));
      return ANSWER_YES;
    };
    s.now = [this] { return Clock::now() + skip_; };
    return s;
  }

  // Lets the window run (its timer reads the replies) until the status line starts with `prefix`.
  static bool until_status(Window& w, std::string_view prefix, std::chrono::seconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (w.state().status.starts_with(prefix)) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status: " << w.state().status;
    return false;
  }

  static void user(Window& w, int id, std::string text) { w.dispatch(Message::edit(id, std::move(text))); }

  std::string create(Window& w, const std::string& label) {
    user(w, NEW_NAME, label);
    w.dispatch(Message::command(ADD));
    EXPECT_EQ(w.state().status, "Checking securely...");
    until_status(w, label + " saved as Invitation pending.");
    return w.state().current_code;
  }

  ActionThreads threads_;
  std::vector<std::string> asked_;
  Clock::duration skip_{};
};

TEST_F(PairingServer, TwoSeatsBecomeContactsByCode) {
  become("A");
  Window a(seams());
  user(a, OWN_NAME, "Alice");
  const std::string code = create(a, "Bob");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(a.state().lines, std::vector<std::string>{"Bob — Invitation pending"});

  // Her own code is refused, and so is one the server never made.
  user(a, RECEIVED, code);
  a.dispatch(Message::command(REVIEW));
  until_status(a, "This is your own code. Enter the code created on the other person's computer.");
  user(a, RECEIVED, "");

  ASSERT_TRUE(threads_.wait_idle(15s));
  become("B");
  Window b(seams());
  user(b, OWN_NAME, "Bob");
  user(b, RECEIVED, "NO-SUCH-CODE");
  b.dispatch(Message::command(REVIEW));
  until_status(b, "That pairing code was not found.");
  user(b, RECEIVED, code);
  b.dispatch(Message::command(REVIEW));
  until_status(b, "Connected with Alice. Both contacts are saved.");
  EXPECT_EQ(asked_, std::vector<std::string>{"Add this person?"});
  EXPECT_EQ(pairing::names()->count(seat_id("A")), 1u);

  // A's next status check sees the acceptance.
  ASSERT_TRUE(threads_.wait_idle(15s));
  become("A");
  skip_ = 11s;
  until_status(a, "Invitation accepted. Contact saved; existing contacts preserved.");
  EXPECT_EQ(a.state().lines, std::vector<std::string>{"Bob — Paired"});
  EXPECT_EQ(pairing::names()->count(seat_id("B")), 1u);

  // Deleting the accepted entry keeps the contact; an unused one is deleted outright.
  create(a, "Carol");
  a.dispatch(Message::command(LIST, 0));
  a.dispatch(Message::command(DELETE));
  until_status(a, "Invitation entry deleted. It had already been accepted; the contact is preserved.");
  a.dispatch(Message::command(LIST, 0));
  a.dispatch(Message::command(DELETE));
  until_status(a, "Invitation deleted. The unused code can no longer be accepted.");
  EXPECT_TRUE(a.state().lines.empty());
  EXPECT_EQ(pairing::names()->count(seat_id("B")), 1u);
  ASSERT_TRUE(threads_.wait_idle(15s));

  // Without the server, the failure is a sentence and the window stays usable.
  server_.stop();
  user(a, NEW_NAME, "Dan");
  a.dispatch(Message::command(ADD));
  until_status(a, "Could not complete pairing. Check your connection and retry. Details: ");
  EXPECT_FALSE(a.state().busy);
  ASSERT_TRUE(threads_.wait_idle(15s));
}

TEST_F(PairingServer, StoreLockHeldByAnotherProcess) {
  become("A");
  const auto marker = folder("A") / "held";
  ::setenv("HL_TEST_PAIRING_LOCK_MARKER", marker.c_str(), 1);
  auto holder = hl::os::Child::spawn_self({"--gtest_filter=PairingLockHolder.Hold"});
  ::unsetenv("HL_TEST_PAIRING_LOCK_MARKER");
  ASSERT_TRUE(holder.ok());
  const auto deadline = Clock::now() + 10s;
  while (!std::filesystem::exists(marker) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(marker));

  Window a(seams());
  user(a, OWN_NAME, "Alice");
  user(a, NEW_NAME, "Bob");
  a.dispatch(Message::command(ADD));
  until_status(a, "Could not complete pairing. Check your connection and retry. Details: Invitation storage busy; retry");
  EXPECT_TRUE(a.state().lines.empty());
  EXPECT_TRUE(holder->stop(5s).value_or(false));
  ASSERT_TRUE(threads_.wait_idle(15s));
}

}  // namespace
