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
  // The program writes integers only; floats come out in nlohmann's shortest form, which
  // reads back to the same value.
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {Value(1.0), "1.0"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(123456.789), "123456.789"},
      {Value(1e15), "1e+15"},
      {Value(1e16), "1e+16"},
      {Value(1e21), "1e+21"},
      {Value(1.25e22), "1.2499999999999999e+22"},
      {Value(0.001), "0.001"},
      {Value(0.00001), "1e-05"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(-0.0), "-0.0"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hl::json::compact(c.value), c.text);
    if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
      auto back = hl::json::parse(c.text);
      ASSERT_TRUE(back.ok()) << c.text;
      EXPECT_EQ(back->get<double>(), c.value.get<double>()) << c.text;
    }
  }
}

// The documents the program writes, built as the program builds them, with the bytes they
// have always had on disk and on the wire.
TEST(JsonWrite, TheProgramsDocuments) {
  const std::string seat = "0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37";
  const std::string other = "e91d0c44-2b7a-4c6f-8f0e-3a5d9b1c7e20";
  const Value mic{{"id", "alsa_input.usb-Mic_\\\"1\\\"-00.analog-stereo"},
                  {"name", "Mikrofon \xe2\x80\x93 \xc2\xabUSB\xc2\xbb \xf0\x9f\x8e\xa4"}};
  const Value speakers{{"id", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
                       {"name", "Tab\there, \"quoted\" / slash"}};
  Value diagnostic = Value::object();
  diagnostic["audio_recording_saved"] = false;
  diagnostic["build"] = "0.6.9.1";
  diagnostic["call_id"] = "c-8f2e";
  diagnostic["counters"] = {{"concealed", std::uint64_t{12}},
                            {"decoded_samples", std::numeric_limits<std::uint64_t>::max()},
                            {"max_capture_age_ms", std::int64_t{41}},
                            {"sent", std::uint64_t{0}}};
  diagnostic["owner_observed_speech"] = "NOT_RECORDED";
  Value exit = Value::object();
  exit["call_id"] = "c-8f2e";
  exit["error"] = std::string("cannot open /home/\xff\xfe" "ana/\x01x\x7f: Permission denied\n");
  exit["exit_kind"] = "error";
  Value names = Value::object();
  names[other] = "Bob";
  names[seat] = "\xc3\x85nne \xe6\x9d\x8e";
  const Value envelope = {
      {"body", {{"label", "Kitchen \"PC\" \\ 2"}, {"code", "482913"}}},
      {"installation_id", seat},
      {"nonce", "5f0c8d2e-7b1a-4e3c-9d6f-2a8b4c0e1f93"},
      {"route", "/v2/pair/create"},
      {"timestamp", std::int64_t{1767225600}},
      {"version", 2},
  };
  const Value introduction = {
      {"introduction",
       {{"schema", "hl-secure-introduction-v1"}, {"introduction_id", "i-7c1e"},
        {"from_seat_id", seat}, {"purpose", "contact"},
        {"issued_at_unix", std::uint64_t{1767225600}},
        {"expires_at_unix", std::uint64_t{1767312000}}, {"nonce", "n-19ab"}}},
      {"kyr_issuer_id", "issuer-1"},
      {"signature_b64", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
  const Value pending = {
      {"owner", seat},
      {"rows", Value::array({Value{{"code", "482913"},
                                   {"expires", std::int64_t{1767229200}},
                                   {"label", "Laptop \xf0\x9f\x92\xbb"}},
                             Value{{"code", "000017"}, {"expires", std::int64_t{-1}}, {"label", ""}}})},
      {"schema", 1}};
  const Value call = {
      {"answer", nullptr},
      {"caller", seat},
      {"id", "call-1"},
      {"offer", {{"sdp", "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"}, {"type", "offer"}}},
      {"ringing", true}};

  struct Case {
    const char* name;
    bool pretty;
    Value value;
    std::string text;
  } cases[] = {
      {"device binding", false, Value{{"public_key_b64", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="}, {"installation_id", seat}},
       R"json({"installation_id":"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37","public_key_b64":"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="})json"},
      {"signed envelope", false, envelope,
       R"json({"body":{"code":"482913","label":"Kitchen \"PC\" \\ 2"},"installation_id":"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37","nonce":"5f0c8d2e-7b1a-4e3c-9d6f-2a8b4c0e1f93","route":"/v2/pair/create","timestamp":1767225600,"version":2})json"},
      {"introduction", false, introduction,
       R"json({"introduction":{"expires_at_unix":1767312000,"from_seat_id":"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37","introduction_id":"i-7c1e","issued_at_unix":1767225600,"nonce":"n-19ab","purpose":"contact","schema":"hl-secure-introduction-v1"},"kyr_issuer_id":"issuer-1","signature_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})json"},
      {"pending invitations", false, pending,
       "{\"owner\":\"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37\",\"rows\":[{\"code\":\"482913\",\"expires\":"
       "1767229200,\"label\":\"Laptop \xf0\x9f\x92\xbb\"},{\"code\":\"000017\",\"expires\":-1,\"label\":\"\"}],"
       "\"schema\":1}"},
      {"no pending invitations", false, Value{{"owner", seat}, {"rows", Value::array()}, {"schema", 1}},
       R"json({"owner":"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37","rows":[],"schema":1})json"},
      {"call on the server", false, call,
       R"json({"answer":null,"caller":"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37","id":"call-1","offer":{"sdp":"v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n","type":"offer"},"ringing":true})json"},
      {"canonical integer", false, Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"negative integer", false, Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"audio settings", true, Value{{"output", speakers}, {"input", mic}},
       "{\n  \"input\": {\n    \"id\": \"alsa_input.usb-Mic_\\\\\\\"1\\\\\\\"-00.analog-stereo\",\n"
       "    \"name\": \"Mikrofon \xe2\x80\x93 \xc2\xabUSB\xc2\xbb \xf0\x9f\x8e\xa4\"\n  },\n"
       "  \"output\": {\n    \"id\": \"alsa_output.pci-0000_00_1f.3.analog-stereo\",\n"
       "    \"name\": \"Tab\\there, \\\"quoted\\\" / slash\"\n  }\n}"},
      {"ringer settings", true, Value{{"output", nullptr}, {"volume", std::uint8_t{100}}},
       R"json({
  "output": null,
  "volume": 100
})json"},
      {"call diagnostics", true, diagnostic,
       R"json({
  "audio_recording_saved": false,
  "build": "0.6.9.1",
  "call_id": "c-8f2e",
  "counters": {
    "concealed": 12,
    "decoded_samples": 18446744073709551615,
    "max_capture_age_ms": 41,
    "sent": 0
  },
  "owner_observed_speech": "NOT_RECORDED"
})json"},
      // An outside text with invalid UTF-8: each bad byte becomes U+FFFD.
      {"call exit with an error", true, exit,
       "{\n  \"call_id\": \"c-8f2e\",\n  \"error\": \"cannot open /home/\xef\xbf\xbd\xef\xbf\xbd"
       "ana/\\u0001x\x7f: Permission denied\\n\",\n  \"exit_kind\": \"error\"\n}"},
      {"contact names", true, names,
       "{\n  \"0b7c2a9e-4f31-4d8e-9a51-6c2f0e8d1b37\": \"\xc3\x85nne \xe6\x9d\x8e\",\n"
       "  \"e91d0c44-2b7a-4c6f-8f0e-3a5d9b1c7e20\": \"Bob\"\n}"},
      {"no contact names", true, Value::object(), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pretty ? hl::json::pretty(c.value) : hl::json::compact(c.value), c.text) << c.name;
  }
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

TEST(JsonRecord, SmallIntegers) {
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
  auto t = hl::json::parse_tree(R"({"v":255})");
  EXPECT_EQ(*Record::open(*t, "V", {"v"})->u8("v"), 255);
  EXPECT_EQ(*hl::json::read_u8(t->members()[0].value), 255);
}

TEST(JsonRecord, NestedMissingFieldPointsAtInnerBrace) {
  auto tree = hl::json::parse_tree(R"({"inner":{"a":1},"b":2})");
  auto outer = Record::open(*tree, "Outer", {"inner", "b"});
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(Record::open(*outer->node("inner"), "Inner", {"a", "c"}).error().text(),
            "missing field `c` at line 1 column 16");
}

}  // namespace

namespace {

TEST(JsonRecord, OptionalFieldsKeepTheirDeclaredPlace) {
  const std::vector<std::string> fields = {"id", "label", "note"};
  const std::vector<std::string> optional = {"label", "note"};
  struct Case {
    const char* text;
    std::optional<std::string> label;
    std::optional<std::string> note;
  } cases[] = {
      {R"({"id":"a"})", std::nullopt, std::nullopt},
      {R"({"id":"a","label":null,"note":"n"})", std::nullopt, "n"},
      {R"({"note":"","label":"7","id":"a"})", "7", ""},
      {R"(["a","7",null])", "7", std::nullopt},
  };
  for (const auto& c : cases) {
    auto tree = hl::json::parse_tree(c.text);
    ASSERT_TRUE(tree.ok());
    auto r = Record::open(*tree, "Labels", fields, optional);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r->optional_text("label"), c.label) << c.text;
    EXPECT_EQ(*r->optional_text("note"), c.note) << c.text;
    EXPECT_EQ(*r->text("id"), "a");
  }
  auto tree = hl::json::parse_tree(R"(["a"])");
  EXPECT_EQ(Record::open(*tree, "Labels", fields, optional).error().text(),
            "invalid length 1, expected struct Labels with 3 elements at line 1 column 5");
  auto wrong = hl::json::parse_tree(R"({"id":"a","label":7})");
  EXPECT_EQ(Record::open(*wrong, "Labels", fields, optional)->optional_text("label").error().text(),
            "invalid type: integer `7`, expected a string at line 1 column 19");
}

}  // namespace
