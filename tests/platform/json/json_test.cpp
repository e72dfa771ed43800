#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using hl::json::Node;
using hl::json::Record;
using hl::json::Value;

std::string error_of(std::string_view text) {
  auto r = hl::json::parse_tree(text);
  return r.ok() ? "(parsed)" : r.error().text();
}

TEST(JsonWrite, CompactSortsKeysAtEveryDepth) {
  Value v = Value::parse(R"({"b":1,"a":[true,null,"x",{"z":0,"y":-5}],"B":2.5})");
  EXPECT_EQ(hl::json::compact(v), R"({"B":2.5,"a":[true,null,"x",{"y":-5,"z":0}],"b":1})");
  // Byte order, not locale order: upper case and digits sort before lower case, UTF-8 last.
  Value keys = {{"\xc3\xa9", 1}, {"e", 2}, {"E", 3}, {"1", 4}};
  EXPECT_EQ(hl::json::compact(keys), "{\"1\":4,\"E\":3,\"e\":2,\"\xc3\xa9\":1}");
}

TEST(JsonWrite, StringEscaping) {
  const std::string raw = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\0z", 18);
  EXPECT_EQ(hl::json::compact(Value(raw)),
            "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000z\"");
}

TEST(JsonWrite, Numbers) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value(1.0), "1.0"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(123456.789), "123456.789"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1e21), "1e21"},
      {Value(1.25e22), "1.25e22"},
      {Value(0.00001), "0.00001"},
      {Value(0.000001), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(-0.0), "-0.0"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(hl::json::compact(c.value), c.text);
}

TEST(JsonWrite, PrettyForm) {
  Value v = Value::parse(R"({"b":[],"a":{"d":{},"c":[1,"x"]}})");
  EXPECT_EQ(hl::json::pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": [\n"
            "      1,\n"
            "      \"x\"\n"
            "    ],\n"
            "    \"d\": {}\n"
            "  },\n"
            "  \"b\": []\n"
            "}");
  EXPECT_EQ(hl::json::pretty(Value::object()), "{}");
  EXPECT_EQ(hl::json::pretty(Value("s")), "\"s\"");
}

TEST(JsonParse, ValuesAndRepeatedMembers) {
  auto v =
      hl::json::parse(" {\"a\":1,\"b\":[-1,2.5,\"\\u00e9\\ud83d\\ude00\\/\"],\"a\":null}\r\n\t");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_TRUE((*v)["a"].is_null());  // last wins
  EXPECT_EQ((*v)["b"][0].get<std::int64_t>(), -1);
  EXPECT_EQ((*v)["b"][1].get<double>(), 2.5);
  EXPECT_EQ((*v)["b"][2].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
  auto tree = hl::json::parse_tree(R"({"k":1,"k":2})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->members().size(), 2u);

  // Integer kinds at the edges.
  auto big = hl::json::parse_tree(
      "[18446744073709551615,18446744073709551616,-9223372036854775808,"
      "-9223372036854775809,-0,1e-400]");
  ASSERT_TRUE(big.ok());
  const auto& e = big->elements();
  EXPECT_EQ(e[0].type(), Node::Type::Unsigned);
  EXPECT_EQ(e[0].unsigned_integer(), 18446744073709551615u);
  EXPECT_EQ(e[1].type(), Node::Type::Float);
  EXPECT_EQ(e[2].type(), Node::Type::Integer);
  EXPECT_EQ(e[2].integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e[3].type(), Node::Type::Float);
  EXPECT_EQ(e[4].type(), Node::Type::Float);
  EXPECT_TRUE(std::signbit(e[4].floating()));
  EXPECT_EQ(e[5].floating(), 0.0);
  // A value too small for a double is zero also with an exponent beyond a long.
  for (const char* tiny : {"1e-99999999999999999999", "0.001e-9223372036854775809"}) {
    auto zero = hl::json::parse(tiny);
    ASSERT_TRUE(zero.ok()) << tiny;
    EXPECT_EQ(zero->get<double>(), 0.0) << tiny;
  }
}

TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      // Exponents beyond a long: too large stays too large (it once read as 0).
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"33.1E3333658925333333333333333333", "number out of range at line 1 column 33"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  EXPECT_EQ(hl::json::parse("[1,]").error().kind(), hl::Error::Kind::Json);
}

TEST(JsonParse, NestingLimit) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(hl::json::parse(nested(128)).ok());
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

// A record with two required fields and one optional.
hl::Result<std::pair<std::uint64_t, std::string>> read_pair(std::string_view text) {
  HL_TRY_ASSIGN(const Node tree, hl::json::parse_tree(text));
  HL_TRY_ASSIGN(const Record r, Record::open(tree, "Pair", {"count", "name"}, {"note"}));
  HL_TRY_ASSIGN(auto count, r.u64("count"));
  HL_TRY_ASSIGN(auto name, r.text("name"));
  HL_TRY_ASSIGN(auto note, r.optional_text("note"));
  return std::pair{count, name + (note ? "/" + *note : "")};
}

TEST(JsonRecord, AcceptedForms) {
  struct Case {
    const char* text;
    std::uint64_t count;
    const char* name;
  } cases[] = {
      {R"({"count":1,"name":"a"})", 1, "a"},
      {"\n {\n  \"name\" : \"a\",\r\n  \"count\" : 18446744073709551615 } \n",
       18446744073709551615u, "a"},
      {R"({"x":{"count":9,"y":[{}]},"name":"a","count":2,"Count":"no"})", 2, "a"},
      {R"({"count":3,"name":"b","note":null})", 3, "b"},
      {R"({"count":3,"name":"b","note":"n"})", 3, "b/n"},
      {R"([4,"c",null])", 4, "c"},
      {R"({"count":0,"name":"  "})", 0, "  "},
  };
  for (const auto& c : cases) {
    auto r = read_pair(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->first, c.count) << c.text;
    EXPECT_EQ(r->second, c.name) << c.text;
  }
}

TEST(JsonRecord, RefusedForms) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
      {R"({"count":1,"name":"a","count":2})", "duplicate field `count` at line 1 column 29"},
      {R"({"count":"7","name":"a"})",
       "invalid type: string \"7\", expected u64 at line 1 column 12"},
      {R"({"count":-1,"name":"a"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"count":1.5,"name":"a"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"count":18446744073709551616,"name":"a"})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {R"({"count":[1],"name":"a"})", "invalid type: sequence, expected u64 at line 1 column 9"},
      {R"({"count":true,"name":"a"})",
       "invalid type: boolean `true`, expected u64 at line 1 column 13"},
      {R"({"count":1,"name":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"count":1,"name":{}})", "invalid type: map, expected a string at line 1 column 18"},
      {R"({"count":1,"name":"a","note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"([1,"a"])", "invalid length 2, expected struct Pair with 3 elements at line 1 column 7"},
      {R"([1,"a",null,4])", "trailing characters at line 1 column 13"},
      {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Pair at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {R"({"count":1,"name":"a"} 1)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto r = read_pair(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
    EXPECT_EQ(r.error().kind(), hl::Error::Kind::Json) << c.text;
  }
}

TEST(JsonRecord, NestedRecordsAndSmallIntegers) {
  auto tree = hl::json::parse_tree(
      R"({"inner":{"level":200,"big":4294967295,"small":65535,"tags":["a","b"],"on":false},
          "signed":-9223372036854775808})");
  ASSERT_TRUE(tree.ok());
  auto outer = Record::open(*tree, "Outer", {"inner", "signed"});
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(*outer->i64("signed"), std::numeric_limits<std::int64_t>::min());
  auto inner = outer->record("inner", "Inner", {"level", "big", "small", "tags", "on"});
  ASSERT_TRUE(inner.ok()) << inner.error().text();
  EXPECT_EQ(*inner->u8("level"), 200);
  EXPECT_EQ(*inner->u32("big"), 4294967295u);
  EXPECT_EQ(*inner->u16("small"), 65535);
  EXPECT_EQ(*inner->texts("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*inner->boolean("on"), false);
  EXPECT_EQ(*inner->f64("level"), 200.0);
  EXPECT_EQ(inner->u16("big").error().text(),
            "invalid value: integer `4294967295`, expected u16 at line 1 column 38");
  EXPECT_EQ(inner->texts("level").error().text(),
            "invalid type: integer `200`, expected a sequence at line 1 column 21");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"v":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {R"({"v":-3})", "invalid value: integer `-3`, expected u8 at line 1 column 7"},
      {R"({"v":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto t = hl::json::parse_tree(c.text);
    auto r = Record::open(*t, "V", {"v"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->u8("v").error().text(), c.error) << c.text;
  }
  auto t = hl::json::parse_tree(R"({"v":9223372036854775808})");
  EXPECT_EQ(Record::open(*t, "V", {"v"})->i64("v").error().text(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24");
}

TEST(JsonRecord, NestedMissingFieldPointsAtInnerBrace) {
  auto tree = hl::json::parse_tree(R"({"inner":{"a":1},"b":2})");
  auto outer = Record::open(*tree, "Outer", {"inner", "b"});
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->record("inner", "Inner", {"a", "c"}).error().text(),
            "missing field `c` at line 1 column 16");
}

}  // namespace

namespace {

TEST(JsonRecord, OptionalFieldsKeepTheirDeclaredPlace) {
  const std::vector<std::string> fields = {"id", "limit", "on"};
  const std::vector<std::string> optional = {"limit", "on"};
  struct Case {
    const char* text;
    std::optional<std::uint64_t> limit;
    std::optional<bool> on;
  } cases[] = {
      {R"({"id":"a"})", std::nullopt, std::nullopt},
      {R"({"id":"a","limit":null,"on":true})", std::nullopt, true},
      {R"({"on":false,"limit":7,"id":"a"})", 7, false},
      {R"(["a",7,null])", 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto tree = hl::json::parse_tree(c.text);
    ASSERT_TRUE(tree.ok());
    auto r = Record::open(*tree, "Limits", fields, optional);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r->optional_u64("limit"), c.limit) << c.text;
    EXPECT_EQ(*r->optional_boolean("on"), c.on) << c.text;
    EXPECT_EQ(*r->text("id"), "a");
  }
  auto tree = hl::json::parse_tree(R"(["a"])");
  EXPECT_EQ(Record::open(*tree, "Limits", fields, optional).error().text(),
            "invalid length 1, expected struct Limits with 3 elements at line 1 column 5");
  auto wrong = hl::json::parse_tree(R"({"id":"a","limit":"7"})");
  EXPECT_EQ(Record::open(*wrong, "Limits", fields, optional)->optional_u64("limit").error().text(),
            "invalid type: string \"7\", expected u64 at line 1 column 21");
}

}  // namespace
