#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "calls/callable_seats.hpp"
#include "contacts/contact_names.hpp"
#include "contacts/inbound_introduction.hpp"
#include "contacts/pairing.hpp"
#include "contacts/pending_contacts.hpp"
#include "fixtures.hpp"
#include "startup/voice_identity.hpp"

namespace {

using hl::json::Value;

constexpr const char* OWN = "install-seat-b";

Value contact(std::string peer, std::string name) { return {{"peer", std::move(peer)}, {"name", std::move(name)}}; }

std::string error_of(const hl::Status& s) { return s.ok() ? "" : s.error().display(); }
template <class T>
std::string error_of(const hl::Result<T>& r) {
  return r.ok() ? "" : r.error().display();
}

ino_t inode(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string repeat(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PairedContacts, Validation) {
  std::vector<Value> many(200);
  for (int i = 0; i < 200; ++i) many[i] = contact("peer-" + std::to_string(i), "n");
  Value too_many = many;
  too_many.push_back(contact("peer-x", "n"));
  const struct {
    const char* name;
    Value contacts;
    std::string expected;
  } cases[] = {
      {"null", Value(), "Invalid contact response"},
      {"object", Value::object(), "Invalid contact response"},
      {"empty", Value::array(), ""},
      {"200", Value(many), ""},
      {"201", too_many, "Too many paired contacts"},
      {"peer 160", Value::array({contact(std::string(160, 'p'), "n")}), ""},
      {"peer 161", Value::array({contact(std::string(161, 'p'), "n")}), "Invalid paired contact"},
      {"peer dot", Value::array({contact("a.b", "n")}), "Invalid paired contact"},
      {"peer space", Value::array({contact("a b", "n")}), "Invalid paired contact"},
      {"peer non-ASCII", Value::array({contact("\xC3\xA9", "n")}), "Invalid paired contact"},
      {"own seat", Value::array({contact(OWN, "n")}), "Invalid paired contact"},
      {"not an object", Value::array({1}), "Invalid paired contact"},
      {"blank name", Value::array({contact("p", "   ")}), "Invalid paired contact"},
      {"spaced name", Value::array({contact("p", " Ann ")}), ""},
      {"80 letters", Value::array({contact("p", repeat("\xC3\xA9", 80))}), ""},
      {"81 letters", Value::array({contact("p", repeat("\xC3\xA9", 81))}), "Invalid paired contact"},
      {"tab", Value::array({contact("p", "a\tb")}), "Invalid paired contact"},
      {"U+0085", Value::array({contact("p", "a\xC2\x85")}), "Invalid paired contact"},
      {"twice", Value::array({contact("p", "a"), contact("p", "b")}), "Duplicate paired contact"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(pairing::checked(c.contacts, OWN)), c.expected) << c.name;
  EXPECT_EQ(pairing::checked(Value::array({contact("p", " Ann ")}), OWN)->at("p"), " Ann ");
}

TEST(PairedContacts, SyncWritesOnlyChanges) {
  fixtures::Seat seat(OWN);
  const auto file = *pairing::path();
  EXPECT_EQ(file, seat.data() / "Voice" / "paired-contacts.json");
  ASSERT_TRUE(pairing::sync(OWN, Value{{"calls", Value::array()}}).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(error_of(pairing::sync(OWN, Value{{"contacts", nullptr}})), "Invalid contact response");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", Value::array()}}).ok());
  EXPECT_EQ(fixtures::read_file(file), R"({"contacts":[],"owner":"install-seat-b","schema":"hearthline-paired-contacts-v1"})");
  EXPECT_TRUE(pairing::names()->empty());

  const Value reply = Value::parse(R"({"contacts":[{"peer":"p1","name":"Ann","x":1.0,"invitation_ids":["i"]}]})");
  ASSERT_TRUE(pairing::sync(OWN, reply).ok());
  const auto written = inode(file);
  const std::string bytes = fixtures::read_file(file);
  EXPECT_EQ(bytes, R"({"contacts":[{"invitation_ids":["i"],"name":"Ann","peer":"p1","x":1.0}],"owner":"install-seat-b","schema":"hearthline-paired-contacts-v1"})");
  // The same list in another member order gives the same bytes: no write.
  ASSERT_TRUE(pairing::sync(OWN, Value::parse(R"({"contacts":[{"x":1.0,"peer":"p1","invitation_ids":["i"],"name":"Ann"}]})")).ok());
  EXPECT_EQ(inode(file), written);
  EXPECT_EQ((*pairing::names()), (pairing::ContactMap{{"p1", "Ann"}}));

  // The unchanged reply once more still reconciles the invitations: a row made
  // since the last poll is accepted, though the cache is not written.
  ASSERT_TRUE(pending_contacts::add("Ann from work", "c1", 0, "i").ok());
  ASSERT_TRUE(pairing::sync(OWN, reply).ok());
  EXPECT_EQ(inode(file), written);
  const auto rows = pending_contacts::load();
  ASSERT_TRUE(rows.ok() && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].value("state", ""), "accepted");
  EXPECT_EQ((*rows)[0].value("peer", ""), "p1");
}

TEST(PairedContacts, CacheOfAnotherSeat) {
  fixtures::Seat seat(OWN);
  fixtures::write_file(*pairing::path(),
                       R"({"contacts":[{"peer":"p1","name":"Ann"}],"owner":"install-other","schema":"hearthline-paired-contacts-v1"})");
  EXPECT_EQ(error_of(pairing::names()), "Contact cache identity mismatch");
  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", Value::array({contact("p1", "Ann")})}}).ok());
  EXPECT_TRUE(pairing::names().ok());
}

TEST(PairedContacts, Messages) {
  EXPECT_EQ(pairing::message(hl::Error::api("pair_self", "pair_self")),
            "This is your own code. Enter the code created on the other person's computer.");
  EXPECT_EQ(pairing::message(hl::Error::api("pair_code_used", "pair_code_used")),
            "Someone else already used this pairing code. Ask for a new one.");
  EXPECT_EQ(pairing::message(hl::Error::api("not_found", "not_found")),
            "The pairing server needs the Candidate 6 update. Contact your administrator.");
  EXPECT_EQ(pairing::message(hl::Error::api("odd", "odd")),
            "Could not complete pairing. Check your connection and retry. Details: odd");
  EXPECT_EQ(pairing::message(hl::Error::http("timed out")),
            "Could not complete pairing. Check your connection and retry. Details: timed out");
  // Only a server code selects a sentence, not a local text that looks like one.
  EXPECT_EQ(pairing::message(hl::Error::other("pair_self")),
            "Could not complete pairing. Check your connection and retry. Details: pair_self");
}

TEST(ContactNames, MergeDisplayAndRename) {
  fixtures::Seat seat(OWN);
  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", Value::array({contact("p1", "Ann"), contact("p2", "Bob")})}}).ok());
  EXPECT_EQ(contact_names::display(*contact_names::load(), "p9"), "Unnamed contact");
  ASSERT_TRUE(contact_names::set("p2", "  Robert  ").ok());
  ASSERT_TRUE(contact_names::set("intro-seat", repeat("\xD0\x96", 80)).ok());
  auto names = *contact_names::load();
  EXPECT_EQ(names.at("p1"), "Ann");
  EXPECT_EQ(names.at("p2"), "Robert");
  EXPECT_TRUE(names.contains("intro-seat"));
  const auto file = *contact_names::path();
  EXPECT_EQ(fixtures::read_file(file), "{\n  \"intro-seat\": \"" + repeat("\xD0\x96", 80) + "\",\n  \"p2\": \"Robert\"\n}");
  const std::string before = fixtures::read_file(file);
  for (const std::string& bad : {std::string(""), std::string("   "), repeat("x", 81), std::string("a\nb")})
    EXPECT_EQ(error_of(contact_names::set("p1", bad)), "Enter a contact name of 1–80 characters.");
  ASSERT_TRUE(contact_names::set_if_absent("p2", "Other").ok());
  EXPECT_EQ(fixtures::read_file(file), before);
  ASSERT_TRUE(contact_names::set_if_absent("p3", " raw ").ok());
  EXPECT_EQ(contact_names::local_names()->at("p3"), " raw ");
  fixtures::write_file(file, R"({"p1":"  "})");
  EXPECT_EQ(contact_names::display(*contact_names::load(), "p1"), "Unnamed contact");
  fixtures::write_file(file, R"({"p1":3})");
  EXPECT_FALSE(contact_names::load().ok());
  EXPECT_FALSE(contact_names::set("p1", "x").ok());
  EXPECT_EQ(fixtures::read_file(file), R"({"p1":3})");
}

Value accepted(std::string peer) { return {{"accepted", true}, {"peer", std::move(peer)}}; }

std::string state_of(const std::string& code) {
  const auto rows = pending_contacts::load();
  for (const auto& row : *rows)
    if (row.value("code", "") == code) return row.value("state", "");
  return "none";
}

TEST(PendingInvitations, AddAndLimits) {
  fixtures::Seat seat(OWN);
  ASSERT_TRUE(pending_contacts::add("Ann", "c1", 99, "inv-1").ok());
  ASSERT_TRUE(pending_contacts::add("Other", "c1", 5, "inv-9").ok());
  ASSERT_EQ(pending_contacts::load()->size(), 1u);
  EXPECT_EQ(fixtures::read_file(*pending_contacts::path()),
            R"({"owner":"install-seat-b","rows":[{"code":"c1","expires":99,"invitation_id":"inv-1","known_peers":[],"label":"Ann","state":"pending"}],"schema":1})");
  for (const auto& [label, code, id] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "c", "i"}, {"   ", "c", "i"}, {repeat("x", 81), "c", "i"}, {"a\x01", "c", "i"}, {"A", "", "i"}, {"A", "c", ""}})
    EXPECT_EQ(error_of(pending_contacts::add(label, code, 0, id)), "Enter a new contact name (1–80 characters)");
  ASSERT_TRUE(pending_contacts::add(" " + repeat("x", 79), "c2", 0, "inv-2").ok());
  for (int i = 3; i <= 200; ++i) ASSERT_TRUE(pending_contacts::add("L", "c" + std::to_string(i), 0, "i").ok());
  EXPECT_EQ(error_of(pending_contacts::add("L", "c201", 0, "i")), "Invitation history limit reached");
}

TEST(PendingInvitations, StateChanges) {
  fixtures::Seat seat(OWN);
  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", Value::array({contact("known", "K")})}}).ok());
  ASSERT_TRUE(pending_contacts::add("Ann", "c1", 0, "inv-1").ok());
  ASSERT_TRUE(pending_contacts::add("Bea", "c2", 0, "inv-2").ok());
  ASSERT_TRUE(pending_contacts::apply("c1", Value{{"accepted", false}, {"expired", true}}).ok());
  EXPECT_EQ(state_of("c1"), "expired");
  EXPECT_EQ(*pending_contacts::summary(), "Ann — Invitation expired\r\nBea — Invitation pending");
  EXPECT_EQ(error_of(pending_contacts::apply("c1", Value{{"accepted", true}})),
            "Server update required to finish this invitation");
  EXPECT_EQ(state_of("c1"), "expired");
  // A new peer that the cache lists gets the row's label as its first name.
  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", Value::array({contact("known", "K"), contact("new", "N")})}}).ok());
  ASSERT_TRUE(pending_contacts::apply("c1", accepted("new")).ok());
  EXPECT_EQ(state_of("c1"), "accepted");
  EXPECT_EQ(contact_names::local_names()->at("new"), "Ann");
  ASSERT_TRUE(pending_contacts::apply("c1", Value{{"expired", true}}).ok());
  EXPECT_EQ(state_of("c1"), "accepted");
  // A peer known when the invitation was made keeps its names untouched.
  ASSERT_TRUE(pending_contacts::add("Cid", "c3", 0, "inv-3").ok());
  ASSERT_TRUE(pending_contacts::apply("c3", accepted("known")).ok());
  EXPECT_FALSE(contact_names::local_names()->contains("known"));
  EXPECT_EQ(*pending_contacts::summary(), "Bea — Invitation pending");
}

TEST(PendingInvitations, ReconcileAndForget) {
  fixtures::Seat seat(OWN);
  ASSERT_TRUE(pending_contacts::add("Ann", "c1", 0, "inv-1").ok());
  ASSERT_TRUE(pending_contacts::add("Bea", "c2", 0, "inv-2").ok());
  ASSERT_TRUE(pending_contacts::apply("c2", Value{{"expired", true}}).ok());
  const Value list = Value::array({Value{{"peer", "p1"}, {"name", "Ann"}, {"invitation_ids", {"inv-2", "inv-1"}}}});
  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", list}}).ok());
  EXPECT_EQ(state_of("c1"), "accepted");
  EXPECT_EQ(state_of("c2"), "expired");
  EXPECT_EQ(contact_names::local_names()->at("p1"), "Ann");

  EXPECT_EQ(error_of(pending_contacts::forget_after_revoke("c2", Value{{"accepted", false}})),
            "Server did not confirm invitation deletion; entry retained");
  EXPECT_EQ(error_of(pending_contacts::forget_after_revoke("", Value{{"inactive", true}, {"accepted", false}})),
            "No invitation selected");
  ASSERT_TRUE(pending_contacts::forget_after_revoke("c2", Value{{"inactive", true}, {"accepted", false}}).ok());
  EXPECT_EQ(state_of("c2"), "none");
  EXPECT_EQ(pending_contacts::load()->size(), 1u);
}

TEST(PendingInvitations, StoreOfAnotherSeat) {
  fixtures::Seat seat(OWN);
  fixtures::write_file(*pending_contacts::path(), R"({"owner":"install-x","rows":[],"schema":1})");
  EXPECT_EQ(error_of(pending_contacts::load()), "Invitation history identity mismatch");
  EXPECT_EQ(error_of(pending_contacts::add("A", "c", 0, "i")), "Invitation history identity mismatch");
  fixtures::write_file(*pending_contacts::path(), R"({"owner":"install-seat-b","rows":[],"schema":1.0})");
  EXPECT_EQ(error_of(pending_contacts::summary()), "Invitation history identity mismatch");
  fixtures::write_file(*pending_contacts::path(), R"({"owner":"install-seat-b","rows":{},"schema":1})");
  EXPECT_EQ(error_of(pending_contacts::summary()), "Invalid invitation history");
}

// A whole store of this many bytes: the rows given, then spaces before the last brace.
std::string store_of(const std::string& rows, std::size_t size) {
  std::string text = std::string(R"({"owner":"install-seat-b","rows":[)") + rows + R"(],"schema":1)";
  if (text.size() + 1 < size) text.append(size - text.size() - 1, ' ');
  return text + "}";
}

TEST(PendingInvitations, StoreOverItsByteLimit) {
  fixtures::Seat seat(OWN);
  const std::size_t limit = pending_contacts::STORE_BYTE_LIMIT;
  std::string many;
  for (int i = 0; i < 60000; ++i)
    many += (i ? "," : "") + std::string(R"({"code":"c)") + std::to_string(i) +
            R"(","expires":0,"invitation_id":"i","known_peers":["install-seat-c","install-seat-d"],"label":"L","state":"pending"})";
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"at the limit", store_of("", limit), ""},
      {"one byte over", store_of("", limit + 1), "Invalid invitation history"},
      {"60,000 rows", store_of(many, 0), "Invalid invitation history"},
  };
  const auto file = *pending_contacts::path();
  for (const auto& c : cases) {
    fixtures::write_file(file, c.bytes);
    EXPECT_EQ(error_of(pending_contacts::load()), c.expected) << c.name;
    EXPECT_EQ(error_of(pending_contacts::summary()), c.expected) << c.name;
    if (c.expected.empty()) continue;
    EXPECT_EQ(error_of(pending_contacts::add("A", "c", 0, "i")), c.expected) << c.name;
    EXPECT_EQ(error_of(pending_contacts::apply("c1", accepted("p"))), c.expected) << c.name;
    EXPECT_EQ(error_of(pending_contacts::forget_after_revoke("c1", Value{{"inactive", true}, {"accepted", false}})),
              c.expected)
        << c.name;
    EXPECT_EQ(fixtures::read_file(file), c.bytes) << c.name;
  }
  // Nor is a store written that a later read would refuse.
  std::filesystem::remove(file);
  ASSERT_TRUE(pending_contacts::add("Ann", "c1", 0, "inv-1").ok());
  const std::string before = fixtures::read_file(file);
  auto rows = *pending_contacts::load();
  rows[0]["label"] = std::string(limit, 'x');
  {
    auto lock = pending_contacts::StoreLock::acquire();
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(error_of(pending_contacts::save(rows)), "Invitation history limit reached");
  }
  EXPECT_EQ(fixtures::read_file(file), before);
}

void write_record(const fixtures::Seat& seat, const std::string& name, const std::string& a, const std::string& b,
                  std::size_t pad = 0) {
  inbound_introduction::ContactRelationship r{"hearthline-contact-relationship-v2", "contact-x", a, b, a, b,
                                               "e", "i", "s", 1};
  std::string text = inbound_introduction::write_relationship(r);
  if (pad > text.size()) text.insert(text.size() - 2, std::string(pad - text.size(), ' '));
  fixtures::write_file(seat.data() / "Contacts" / name, text);
}

TEST(CallableSeats, UnionOfRecordsAndCache) {
  fixtures::Seat seat(OWN);
  write_record(seat, "1.json", OWN, "seat-c");
  write_record(seat, "2.json", "seat-a", OWN);
  write_record(seat, "3.json", OWN, OWN);
  write_record(seat, "4.json", "seat-x", "seat-y");
  write_record(seat, "5.JSON", OWN, "seat-upper");
  write_record(seat, "6.json", OWN, "seat-limit", 65536);
  write_record(seat, "7.json", OWN, "seat-over", 65537);
  fixtures::write_file(seat.data() / "Contacts" / "8.json", "{broken");
  // A link to a record of a seat that nothing else names: the link itself is skipped.
  write_record(seat, "../linked.json", OWN, "seat-linked");
  std::filesystem::create_symlink(seat.data() / "linked.json", seat.data() / "Contacts" / "9.json");
  ASSERT_EQ(std::filesystem::file_size(seat.data() / "Contacts" / "6.json"), 65536u);
  ASSERT_TRUE(pairing::sync(OWN, Value{{"contacts", Value::array({contact("seat-c", "C"), contact("seat-p", "P")})}}).ok());
  EXPECT_EQ(voice_call::contacts(), (std::vector<std::string>{"seat-a", "seat-c", "seat-limit", "seat-p"}));
  // A cache of another seat leaves the relationship seats.
  fixtures::write_file(*pairing::path(), R"({"contacts":[],"owner":"x","schema":"hearthline-paired-contacts-v1"})");
  EXPECT_EQ(voice_call::contacts(), (std::vector<std::string>{"seat-a", "seat-c", "seat-limit"}));
}

TEST(CallableSeats, BoundedListing) {
  fixtures::Seat seat(OWN);
  for (int i = 0; i < 1001; ++i) write_record(seat, std::to_string(i) + ".json", OWN, "seat-" + std::to_string(i));
  EXPECT_EQ(voice_call::contacts().size(), 1000u);
}

TEST(CallableSeats, NoSeatNoContacts) {
  fixtures::Seat seat("");
  write_record(seat, "1.json", OWN, "seat-c");
  EXPECT_TRUE(voice_call::contacts().empty());
}

}  // namespace
