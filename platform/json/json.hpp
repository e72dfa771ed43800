// JSON values, the program's two written forms, and the strict record reader.
// Values are nlohmann::json with std::map objects, so members are always in
// ascending byte order of their keys at every depth. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace hl::json {

using Value = nlohmann::json;

// No white space between tokens, no line end; strings escape only '"', '\\' and
// characters below U+0020 (\b \t \n \f \r, else \u00xx lower-case); UTF-8 kept as is,
// an invalid sequence written as U+FFFD. Floats as nlohmann writes them ("1.0", "1e+16";
// the program's own documents hold none); NaN and infinities as null.
std::string compact(const Value& value);
// One member per line, two-space indentation, ": " after each key; no final line end.
std::string pretty(const Value& value);

// Parses one JSON text strictly: valid UTF-8 strings, nesting at most 128 deep,
// white space around the value allowed, anything else after it refused
// ("trailing characters at line L column C"). Repeated object members: last wins.
// Errors are Error::Kind::Json with the reader's message and the position suffix.
Result<Value> parse(std::string_view text);

// Line from 1; column counts the bytes of the line up to the position.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
// " at line L column C".
std::string at(Position p);

// A parsed document that keeps every member (also repeated ones) and the
// position of every value, for the record reader.
class Node {
 public:
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  struct Member;

  Type type() const { return type_; }
  // Where a value of the wrong kind is reported: after a scalar, before an opening bracket.
  Position position() const { return position_; }
  // Counting the value's first character.
  Position start_position() const { return start_; }
  // After the value's last character (after the closing bracket or brace).
  Position end_position() const { return end_; }
  bool boolean() const { return bool_; }
  std::int64_t integer() const { return int_; }             // Type::Integer (negative values)
  std::uint64_t unsigned_integer() const { return uint_; }  // Type::Unsigned (0 and above)
  double floating() const { return float_; }
  const std::string& string() const { return string_; }
  const std::vector<Node>& elements() const { return elements_; }
  const std::vector<Member>& members() const { return *members_; }
  // The value as a plain JSON value (repeated members: last wins).
  Value to_value() const;

 private:
  friend class Parser;
  Type type_ = Type::Null;
  Position position_, start_, end_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Node> elements_;
  std::shared_ptr<std::vector<Member>> members_ = std::make_shared<std::vector<Member>>();
};

struct Node::Member {
  std::string key;
  Position key_position;  // after the key and the white space before ':'
  Node value;
};

// Parses with the same rules as parse(), keeping positions and repeated members.
Result<Node> parse_tree(std::string_view text);

// A node as a u8, with the reader's errors, e.g.
// "invalid value: integer `300`, expected u8 at line 1 column 4" or
// "invalid type: string \"x\", expected u8 at line 1 column 9".
Result<std::uint8_t> read_u8(const Node& node);

// Reads one record ("struct Name") from a node with the record rules:
// an object whose members may come in any order, are matched by exact name,
// unknown members skipped; every declared field required unless it is named in
// optional_fields; a repeated field refused ("duplicate field `x`"); a missing
// one refused ("missing field `x`"); or an array holding exactly the fields'
// values in declared order ("invalid length n, expected struct Name with k
// elements"). A node of another kind: "invalid type: ..., expected struct Name".
// Declared order: `fields`, then the optional fields not already listed there.
// Every error carries " at line L column C". The record points into `node`,
// which must outlive it.
class Record {
 public:
  static Result<Record> open(const Node& node, std::string_view struct_name,
                             std::vector<std::string> fields,
                             std::vector<std::string> optional_fields = {});

  Result<std::string> text(std::string_view field) const;
  Result<std::uint64_t> u64(std::string_view field) const;
  Result<std::uint8_t> u8(std::string_view field) const;
  // An absent optional field and JSON null give nullopt.
  Result<std::optional<std::string>> optional_text(std::string_view field) const;
  // A field's node, for nested records and lists; null when an optional field is absent.
  const Node* node(std::string_view field) const;

 private:
  struct Field {
    std::string name;
    bool optional = false;
    const Node* node = nullptr;
  };
  Result<const Node*> required(std::string_view field) const;
  const Field* find(std::string_view field) const;

  std::string name_;
  std::vector<Field> fields_;
  Position end_;
};

}  // namespace hl::json
