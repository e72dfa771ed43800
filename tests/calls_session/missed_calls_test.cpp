#include "calls/missed_calls.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using hl::json::Value;
using missed_calls::Entry;

const std::vector<std::string> kCallable = {"install-a", "install-b"};

Value parse_text(const std::string& text) {
  auto v = hl::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// A reply at server time 100000 with the given "missed" array and extra members.
std::string reply(const std::string& missed, const std::string& extra = "") {
  return R"({"server_time":100000,"retention_seconds":86400,"missed":)" + missed + extra + "}";
}

TEST(MissedHistory, RefusesMalformedReplies) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"caller":"x","id":"","created":0})";
  many += "]";
  const std::vector<Case> cases = {
      {"not an object", "[]"},
      {"server_time missing", R"({"retention_seconds":86400,"missed":[]})"},
      {"server_time below a day", R"({"server_time":86399,"retention_seconds":86400,"missed":[]})"},
      {"server_time with fraction", R"({"server_time":90000.0,"retention_seconds":86400,"missed":[]})"},
      {"server_time with exponent", R"({"server_time":9e4,"retention_seconds":86400,"missed":[]})"},
      {"server_time beyond int64", R"({"server_time":9223372036854775808,"retention_seconds":86400,"missed":[]})"},
      {"server_time a string", R"({"server_time":"100000","retention_seconds":86400,"missed":[]})"},
      {"retention an hour", R"({"server_time":100000,"retention_seconds":3600,"missed":[]})"},
      {"retention missing", R"({"server_time":100000,"missed":[]})"},
      {"missed missing", R"({"server_time":100000,"retention_seconds":86400})"},
      {"missed an object", reply("{}")},
      {"101 elements, none callable", reply(many)},
      {"truncated null", reply("[]", R"(,"truncated":null)")},
      {"truncated a number", reply("[]", R"(,"truncated":1)")},
      {"element not an object", reply("[1]")},
      {"caller not a string", reply(R"([{"caller":7,"id":"x","created":100000}])")},
      {"id empty", reply(R"([{"caller":"install-a","id":"","created":100000}])")},
      {"id 65 bytes", reply(R"([{"caller":"install-a","id":")" + std::string(65, 'i') + R"(","created":100000}])")},
      {"id with tab", reply(R"([{"caller":"install-a","id":"a\tb","created":100000}])")},
      {"id with U+0085", reply(R"([{"caller":"install-a","id":"a\u0085b","created":100000}])")},
      {"id with DEL", reply(R"([{"caller":"install-a","id":"a\u007fb","created":100000}])")},
      {"id not a string", reply(R"([{"caller":"install-a","id":5,"created":100000}])")},
      {"created a second too early", reply(R"([{"caller":"install-a","id":"x","created":13599}])")},
      {"created after server_time", reply(R"([{"caller":"install-a","id":"x","created":100001}])")},
      {"created with fraction", reply(R"([{"caller":"install-a","id":"x","created":99999.0}])")},
      {"created missing", reply(R"([{"caller":"install-a","id":"x"}])")},
      {"kept ids repeat", reply(R"([{"caller":"install-a","id":"x","created":99999},)"
                                R"({"caller":"install-b","id":"x","created":99998}])")},
  };
  for (const auto& c : cases) {
    auto got = missed_calls::parse(parse_text(c.text), kCallable);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().display(), missed_calls::kInvalidHistory) << c.name;
  }
}

TEST(MissedHistory, AcceptsEdgesAndSkipsUncallableCallers) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> entries;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"smallest server_time, window from 0",
       R"({"server_time":86400,"retention_seconds":86400,"missed":[{"caller":"install-a","id":"x","created":0}]})",
       {{"x", "install-a", 0}}, false},
      {"oldest second of the window", reply(R"([{"caller":"install-a","id":"x","created":13600}])"),
       {{"x", "install-a", 13600}}, false},
      {"64-byte id, space and U+00A0",
       reply(R"([{"caller":"install-a","id":")" + std::string(64, 'i') + R"(","created":100000},)"
             R"({"caller":"install-b","id":"a b\u00a0","created":100000}])"),
       {{"a b\u00a0", "install-b", 100000}, {std::string(64, 'i'), "install-a", 100000}}, false},
      {"uncallable elements are not examined",
       reply(R"([{"caller":"install-z","id":"","created":"no"},{"caller":"install-z","id":"d","created":1},)"
             R"({"caller":"install-z","id":"d","created":1}])", R"(,"truncated":true)"),
       {}, true},
      {"caller text compared exactly", reply(R"([{"caller":"INSTALL-A","id":"x","created":100000}])"), {}, false},
      {"newest first, then id in byte order",
       reply(R"([{"caller":"install-a","id":"b","created":99000},{"caller":"install-a","id":"ab","created":99000},)"
             R"({"caller":"install-b","id":"old","created":50000},{"caller":"install-a","id":"a","created":99000},)"
             R"({"caller":"install-b","id":"new","created":99999}])", R"(,"truncated":false,"other":1)"),
       {{"new", "install-b", 99999}, {"a", "install-a", 99000}, {"ab", "install-a", 99000},
        {"b", "install-a", 99000}, {"old", "install-b", 50000}},
       false},
  };
  for (const auto& c : cases) {
    auto got = missed_calls::parse(parse_text(c.text), kCallable);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->entries, c.entries) << c.name;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
  }
}

TEST(MissedHistory, NoCallableSeatsGivesEmptyList) {
  auto got = missed_calls::parse(
      parse_text(reply(R"([{"caller":"install-a","id":"x","created":100000}])")), {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->entries.empty());
  // Only the caller's type is checked then.
  EXPECT_FALSE(missed_calls::parse(parse_text(reply(R"([{"caller":null}])")), {}).ok());
}

TEST(MissedHistory, ClearConfirmedOnlyByBooleanTrue) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"cleared":true})", true},   {R"({"cleared":false})", false}, {R"({"cleared":"true"})", false},
      {R"({"cleared":1})", false},     {R"({})", false},                {R"([true])", false},
      {R"({"cleared":null})", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(missed_calls::clear_confirmed(parse_text(text)), expected) << text;
}

}  // namespace
