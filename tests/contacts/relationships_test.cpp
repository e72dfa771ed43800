#include <gtest/gtest.h>

#include <filesystem>

#include "contacts/inbound_introduction.hpp"
#include "fixtures.hpp"

namespace {

using inbound_introduction::ContactRelationship;

ContactRelationship sample() {
  return {"hearthline-contact-relationship-v2", inbound_introduction::contact_id("x", "y"), "x", "y", "y", "x",
          "ent-1", "intro-1", std::string(64, 'a'), 1700000000};
}

TEST(ContactIds, SameForEitherSeatAndByteOrder) {
  EXPECT_EQ(inbound_introduction::contact_id("install-a", "install-b"),
            inbound_introduction::contact_id("install-b", "install-a"));
  const auto id = inbound_introduction::contact_id("x", "y");
  // Domain, 0x00, be64(1), "x", be64(1), "y".
  std::string input = std::string("hearthline-contact-v2") + '\0' + std::string(7, '\0') + "\x01" "x" +
                      std::string(7, '\0') + "\x01" "y";
  const auto digest = hl::crypto::sha256(hl::crypto::as_bytes(input));
  EXPECT_EQ(id, "contact-" + hl::crypto::hex_lower(digest).substr(0, 32));
  EXPECT_EQ(id.size(), 40u);
  // "ab" is the lesser of "ab" and "abc", whichever is local.
  EXPECT_EQ(inbound_introduction::contact_id("ab", "abc"), inbound_introduction::contact_id("abc", "ab"));
  // A high byte sorts after ASCII (unsigned comparison).
  EXPECT_EQ(inbound_introduction::contact_id("\xC3\xA9", "z"), inbound_introduction::contact_id("z", "\xC3\xA9"));
}

TEST(RelationshipRecords, FileFormat) {
  const std::string text = inbound_introduction::write_relationship(sample());
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"hearthline-contact-relationship-v2\",\n  \"contact_id\": \"contact-"));
  EXPECT_TRUE(text.ends_with("  \"accepted_at_unix\": 1700000000\n}\n"));
  EXPECT_FALSE(text.ends_with("}\n\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Declared member order, not sorted.
  EXPECT_LT(text.find("seat_b_id"), text.find("introducing_seat_id"));
  auto back = inbound_introduction::read_relationship(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->contact_id, sample().contact_id);
  EXPECT_EQ(back->accepted_at_unix, 1700000000u);
}

TEST(RelationshipRecords, ReaderRules) {
  std::string text = inbound_introduction::write_relationship(sample());
  std::string with_note = text;
  with_note.insert(2, "\"note\": {\"a\": [1]},\n");
  EXPECT_TRUE(inbound_introduction::read_relationship(with_note).ok());
  std::string missing = text;
  missing.replace(missing.find(",\n  \"accepted_at_unix\""), std::string::npos, "\n}\n");
  auto refused = inbound_introduction::read_relationship(missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("missing field `accepted_at_unix`"), std::string::npos);
  auto wrong = inbound_introduction::read_relationship("[1]");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().display().find("struct ContactRelationship"), std::string::npos);
}

TEST(RelationshipRecords, StoredOnce) {
  fixtures::Seat seat;
  auto first = inbound_introduction::store_relationship(sample());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, seat.data() / "Contacts" / (sample().contact_id + ".json"));
  auto changed = sample();
  changed.accepted_at_unix = 5;
  auto second = inbound_introduction::store_relationship(changed);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().already_exists());
  EXPECT_EQ(fixtures::read_file(*first), inbound_introduction::write_relationship(sample()));
  // No temporary file is left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first->parent_path()), {}), 1);

  auto unsafe = sample();
  unsafe.contact_id = "../x";
  EXPECT_EQ(inbound_introduction::store_relationship(unsafe).error().text(), "CONTACT_ID_NOT_FILENAME_SAFE");
}

TEST(RelationshipRecords, NoDataFolder) {
  fixtures::Seat seat;
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto dir = inbound_introduction::contacts_directory();
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "LOCALAPPDATA_NOT_AVAILABLE");
}

}  // namespace
