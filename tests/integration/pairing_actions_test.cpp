// The pairing actions of the contacts window against hearthline-signal: each
// action's request, its store changes and the sentence of each failure.
#include <gtest/gtest.h>

#include "calls/callable_seats.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pairing_actions.hpp"
#include "contacts/pending_contacts.hpp"
#include "two_seats.hpp"

namespace {

using pairing_actions::Action;
using pairing_actions::Reply;

class PairingActions : public two_seats::TwoSeats {
 protected:
  Reply act(const std::string& seat, Action action) const {
    become(seat);
    return pairing_actions::run(action);
  }
  static const hl::json::Value& reply(const Reply& r) {
    static const hl::json::Value none;
    if (const auto* v = std::get_if<hl::json::Value>(&r.result)) return *v;
    ADD_FAILURE() << "failed: " << std::get<std::string>(r.result);
    return none;
  }
  static std::string sentence(const Reply& r) {
    if (const auto* s = std::get_if<std::string>(&r.result)) return *s;
    return "succeeded: " + std::get<hl::json::Value>(r.result).dump();
  }
  std::string row_state(const std::string& code) const {
    const auto rows = pending_contacts::load();
    if (!rows) return rows.error().display();
    for (const auto& row : *rows)
      if (row.value("code", "") == code) return row.value("state", "");
    return "none";
  }
};

TEST_F(PairingActions, CodeFromCreateToAccepted) {
  const Reply created = act("A", {"create", "", "Alice", "", "Bob from work"});
  const std::string code = reply(created).value("code", "");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(created.action, "create");
  EXPECT_EQ(created.label, "Bob from work");
  EXPECT_EQ(row_state(code), "pending");
  EXPECT_EQ(*pending_contacts::summary(), "Bob from work — Invitation pending");

  const Reply preview = act("B", {"preview", code, "Bob", "", ""});
  EXPECT_EQ(reply(preview).value("name", ""), "Alice");
  const std::string seat_a = reply(preview).value("peer", "");
  EXPECT_EQ(seat_a, seat_id("A"));

  const Reply accepted = act("B", {"accept", code, "Bob", seat_a, ""});
  reply(accepted);
  EXPECT_EQ(pairing::names()->count(seat_a), 1u);
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{seat_a});

  // A's status check polls, syncs the cache and gives the new contact its label.
  const Reply status = act("A", {"status", code, "", "", ""});
  EXPECT_TRUE(reply(status).value("accepted", false));
  EXPECT_EQ(row_state(code), "accepted");
  EXPECT_EQ(contact_names::local_names()->at(seat_id("B")), "Bob from work");
  EXPECT_EQ(voice_call::contacts(), std::vector<std::string>{seat_id("B")});
  EXPECT_EQ(*pending_contacts::summary(), "");

  // The code is single-use.
  const Reply reused = act("B", {"accept", code, "Bob", seat_a, ""});
  EXPECT_EQ(sentence(reused), "Someone else already used this pairing code. Ask for a new one.");
}

TEST_F(PairingActions, RevokeAndServerRefusals) {
  const std::string code = reply(act("A", {"create", "", "Alice", "", "Carol"})).value("code", "");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(sentence(act("A", {"preview", code, "Alice", "", ""})),
            "This is your own code. Enter the code created on the other person's computer.");
  EXPECT_EQ(sentence(act("B", {"preview", "NO-SUCH-CODE", "Bob", "", ""})),
            "That pairing code was not found. Copy the code from the other person's Add a person window.");
  EXPECT_EQ(sentence(act("B", {"revoke", code, "", "", ""})),
            "Only the person who created this invitation can cancel it.");
  become("A");
  EXPECT_EQ(row_state(code), "pending");
  // An unaccepted invitation is removed without touching the cache.
  const Reply revoked = act("A", {"revoke", code, "", "", ""});
  EXPECT_TRUE(reply(revoked).value("inactive", false));
  EXPECT_EQ(row_state(code), "none");
  EXPECT_FALSE(std::filesystem::exists(*pairing::path()));
}

TEST_F(PairingActions, NoServer) {
  server_.stop();
  const Reply r = act("A", {"create", "", "Alice", "", "Dan"});
  EXPECT_TRUE(sentence(r).starts_with("Could not complete pairing. Check your connection and retry. Details: "))
      << sentence(r);
  EXPECT_TRUE(pending_contacts::load()->empty());
}

TEST_F(PairingActions, StoreErrorsReachTheSentence) {
  ASSERT_EQ(role("A", {"introduction"}).exit_code, 0);
  // A store written for another seat refuses the new row after the server made the code.
  become("A");
  std::filesystem::create_directories(pending_contacts::path()->parent_path());
  std::ofstream(*pending_contacts::path()) << R"({"owner":"someone-else","rows":[],"schema":1})";
  const Reply r = act("A", {"create", "", "Alice", "", "Eve"});
  EXPECT_EQ(sentence(r),
            "Could not complete pairing. Check your connection and retry. Details: Invitation history identity mismatch");
}

}  // namespace
