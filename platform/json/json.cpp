#include "platform/json/json.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/text.hpp"

namespace hl::json {

namespace {

constexpr std::size_t kMaxDepth = 128;

// ---- numbers and strings in the reader's messages ----

struct Digits {
  std::string digits;  // significant digits, no leading zeros (except "0")
  int exponent = 0;    // decimal exponent of the first digit
};

Digits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string s(buf, r.ptr);
  const auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  d.exponent = std::stoi(s.substr(e + 1));
  return d;
}

// Plain decimal notation, always with a point: 1000.0, 12.5, 0.001.
void append_plain(std::string& out, const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    out += ".0";
  } else if (e >= 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(e + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(e + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  }
}

// ---- messages ----

// A float as the reader's messages show it: plain decimal notation, always with a point.
std::string float_text(double v) {
  std::string out;
  if (std::signbit(v)) out += '-';
  append_plain(out, shortest_digits(v));
  return out;
}

// A string as the reader's messages quote it: \" \\ \t \n \r \0, other control
// characters and DEL as \u{hex}.
std::string debug_quoted(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string unexpected(const Node& n) {
  switch (n.type()) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Bool:
      return n.boolean() ? "boolean `true`" : "boolean `false`";
    case Node::Type::Integer:
      return "integer `" + std::to_string(n.integer()) + "`";
    case Node::Type::Unsigned:
      return "integer `" + std::to_string(n.unsigned_integer()) + "`";
    case Node::Type::Float:
      return "floating point `" + float_text(n.floating()) + "`";
    case Node::Type::String:
      return "string " + debug_quoted(n.string());
    case Node::Type::Array:
      return "sequence";
    case Node::Type::Object:
      return "map";
  }
  return "value";
}

Error type_error(const Node& node, std::string_view expected) {
  return Error::json("invalid type: " + unexpected(node) + ", expected " + std::string(expected) +
                     at(node.position()));
}

Error invalid_value(const Node& node, std::string_view expected) {
  return Error::json("invalid value: " + unexpected(node) + ", expected " + std::string(expected) +
                     at(node.position()));
}

template <class T>
Result<T> read_unsigned(const Node& node, std::string_view expected) {
  switch (node.type()) {
    case Node::Type::Unsigned:
      if (node.unsigned_integer() > std::numeric_limits<T>::max()) {
        return invalid_value(node, expected);
      }
      return static_cast<T>(node.unsigned_integer());
    case Node::Type::Integer:
      return invalid_value(node, expected);
    default:
      return type_error(node, expected);
  }
}

}  // namespace

// ---- parsing ----

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Node> document() {
    Node root;
    skip_white_space();
    HL_TRY(value(root, 0));
    skip_white_space();
    if (i_ < s_.size()) return fail("trailing characters", peek_position());
    return root;
  }

 private:
  Position position_of(std::size_t index) const { return {line_, index - line_start_}; }
  // Where the reader stands: after the last byte it took.
  Position here() const { return position_of(i_); }
  // Counting the next byte, when there is one.
  Position peek_position() const { return position_of(std::min(s_.size(), i_ + 1)); }
  bool at_end() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  static Error fail(std::string_view message, Position p) {
    return Error::json(std::string(message) + at(p));
  }

  void skip_white_space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  Status value(Node& node, std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value", peek_position());
    node.start_ = peek_position();
    const unsigned char c = peek();
    switch (c) {
      case 'n':
        HL_TRY(literal("null"));
        node.type_ = Node::Type::Null;
        break;
      case 't':
        HL_TRY(literal("true"));
        node.type_ = Node::Type::Bool;
        node.bool_ = true;
        break;
      case 'f':
        HL_TRY(literal("false"));
        node.type_ = Node::Type::Bool;
        break;
      case '"':
        ++i_;
        HL_TRY(string(node.string_));
        node.type_ = Node::Type::String;
        break;
      case '[':
      case '{': {
        if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded", peek_position());
        node.position_ = here();
        ++i_;
        HL_TRY(c == '[' ? array(node, depth + 1) : object(node, depth + 1));
        node.end_ = here();
        return {};
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          HL_TRY(number(node));
          break;
        }
        return fail("expected value", peek_position());
    }
    node.position_ = node.end_ = here();
    return {};
  }

  Status literal(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return fail("EOF while parsing a value", here());
      const char c = s_[i_++];
      if (c != word[k]) return fail("expected ident", here());
    }
    return {};
  }

  Status array(Node& node, std::size_t depth) {
    node.type_ = Node::Type::Array;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing a list", peek_position());
    if (peek() == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      if (at_end()) return fail("EOF while parsing a value", peek_position());
      node.elements_.emplace_back();
      HL_TRY(value(node.elements_.back(), depth));
      HL_TRY_ASSIGN(const bool closed,
                    after_item(']', "EOF while parsing a list", "expected `,` or `]`"));
      if (closed) return {};
      if (!at_end() && peek() == ']') return fail("trailing comma", peek_position());
    }
  }

  // After an element or member: true at the closing bracket, false after a comma.
  Result<bool> after_item(char close, const char* eof, const char* expected) {
    skip_white_space();
    if (at_end()) return fail(eof, peek_position());
    const unsigned char c = peek();
    if (c != close && c != ',') return fail(expected, peek_position());
    ++i_;
    if (c == close) return true;
    skip_white_space();
    return false;
  }

  Status object(Node& node, std::size_t depth) {
    node.type_ = Node::Type::Object;
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++i_;
      return {};
    }
    for (bool first = true;; first = false) {
      if (at_end()) {
        return fail(first ? "EOF while parsing an object" : "EOF while parsing a value",
                    peek_position());
      }
      const unsigned char c = peek();
      if (c == '}') return fail("trailing comma", peek_position());
      if (c != '"') return fail("key must be a string", peek_position());
      ++i_;
      Node::Member member;
      HL_TRY(string(member.key));
      skip_white_space();
      member.key_position = here();
      if (at_end()) return fail("EOF while parsing an object", peek_position());
      if (peek() != ':') return fail("expected `:`", peek_position());
      ++i_;
      skip_white_space();
      HL_TRY(value(member.value, depth));
      node.members_->push_back(std::move(member));
      HL_TRY_ASSIGN(const bool closed,
                    after_item('}', "EOF while parsing an object", "expected `,` or `}`"));
      if (closed) return {};
    }
  }

  Result<std::uint16_t> hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail("EOF while parsing a string", here());
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        ok = false;
    }
    i_ += 4;
    if (!ok) return fail("invalid escape", here());
    return v;
  }

  static void append_utf8(std::string& out, char32_t cp) {
    std::u16string units;
    if (cp >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
    out += text::from_utf16(units);
  }

  Status escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string", here());
    const char c = s_[i_++];
    if (c != 'u') {
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      const auto k = kFrom.find(c);
      if (k == std::string_view::npos) return fail("invalid escape", here());
      out += kTo[k];
      return {};
    }
    HL_TRY_ASSIGN(const std::uint16_t first, hex4());
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return fail("lone leading surrogate in hex escape", here());
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return {};
    }
    if (at_end()) return fail("EOF while parsing a string", here());
    if (s_[i_] == '\\' && i_ + 1 >= s_.size()) {
      i_ = s_.size();
      return fail("EOF while parsing a string", here());
    }
    if (s_[i_] != '\\' || s_[i_ + 1] != 'u') {
      i_ += (s_[i_] == '\\') ? 2 : 1;
      return fail("unexpected end of hex escape", here());
    }
    i_ += 2;
    HL_TRY_ASSIGN(const std::uint16_t second, hex4());
    if (second < 0xDC00 || second > 0xDFFF) {
      return fail("lone leading surrogate in hex escape", here());
    }
    append_utf8(out, 0x10000 + ((char32_t{first} - 0xD800) << 10) + (second - 0xDC00));
    return {};
  }

  // After the opening quote.
  Status string(std::string& out) {
    std::size_t run = i_;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string", here());
      const unsigned char c = peek();
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        break;
      }
      if (c == '\\') {
        out.append(s_.substr(run, i_ - run));
        ++i_;
        HL_TRY(escape(out));
        run = i_;
        continue;
      }
      ++i_;
      if (c < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string", here());
      }
    }
    if (!text::valid_utf8(out)) return fail("invalid unicode code point", here());
    return {};
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Status number(Node& node) {
    const std::size_t begin = i_;
    const bool negative = peek() == '-';
    if (negative) ++i_;
    if (at_end()) return fail("EOF while parsing a value", here());
    const unsigned char first = peek();
    ++i_;
    if (first < '0' || first > '9') return fail("invalid number", here());
    bool overflow = false;
    std::uint64_t significand = first - '0';
    if (first == '0') {
      if (digit()) return fail("invalid number", peek_position());
    } else {
      while (digit()) {
        const unsigned d = peek() - '0';
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        significand = significand * 10 + d;
        ++i_;
      }
    }
    bool is_float = overflow;
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digit())
        return fail(at_end() ? "EOF while parsing a value" : "invalid number", peek_position());
      while (digit()) ++i_;
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return fail("EOF while parsing a value", here());
      const unsigned char c = peek();
      ++i_;
      if (c < '0' || c > '9') return fail("invalid number", here());
      while (digit()) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (!negative) {
        node.type_ = Node::Type::Unsigned;
        node.uint_ = significand;
        return {};
      }
      // -0 and values below -2^63 are floats.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        node.type_ = Node::Type::Integer;
        node.int_ = static_cast<std::int64_t>(0 - significand);
        return {};
      }
    }
    return floating(node, s_.substr(begin, i_ - begin));
  }

  Status floating(Node& node, std::string_view text) {
    double v = 0;
    const bool negative = text[0] == '-';
    const auto body = negative ? text.substr(1) : text;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error; a value too small for a double is zero.
      const auto e = body.find_first_of("eE");
      const auto mantissa = body.substr(0, e);
      // strtol saturates a huge exponent; clamped far beyond any text's length, the
      // sum below cannot overflow and keeps its sign.
      const long exponent = std::clamp(e == std::string_view::npos
                                           ? 0
                                           : std::strtol(std::string(body.substr(e + 1)).c_str(), nullptr, 10),
                                       -1'000'000'000L, 1'000'000'000L);
      const auto point = mantissa.find('.');
      const auto int_len =
          static_cast<long>(point == std::string_view::npos ? mantissa.size() : point);
      const auto nonzero = mantissa.find_first_of("123456789");
      long lead = nonzero == std::string_view::npos ? 0 : static_cast<long>(nonzero);
      if (point != std::string_view::npos && nonzero != std::string_view::npos && nonzero > point)
        --lead;
      if (nonzero != std::string_view::npos && int_len - lead + exponent > 0) {
        return fail("number out of range", here());
      }
      v = 0;
    } else if (r.ec != std::errc() || std::isinf(v)) {
      return fail("number out of range", here());
    }
    node.type_ = Node::Type::Float;
    node.float_ = negative ? -v : v;
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

std::string compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string pretty(const Value& value) {
  return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string at(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

Result<Node> parse_tree(std::string_view text) {
  return Parser(text).document();
}

Result<Value> parse(std::string_view text) {
  HL_TRY_ASSIGN(const Node tree, parse_tree(text));
  return tree.to_value();
}

Value Node::to_value() const {
  switch (type_) {
    case Type::Null:
      return nullptr;
    case Type::Bool:
      return bool_;
    case Type::Integer:
      return int_;
    case Type::Unsigned:
      return uint_;
    case Type::Float:
      return float_;
    case Type::String:
      return string_;
    case Type::Array: {
      Value out = Value::array();
      for (const auto& e : elements_) out.push_back(e.to_value());
      return out;
    }
    case Type::Object: {
      Value out = Value::object();
      for (const auto& m : *members_) out[m.key] = m.value.to_value();
      return out;
    }
  }
  return nullptr;
}

// ---- reading nodes ----

namespace {

Result<std::string> read_text(const Node& node) {
  if (node.type() != Node::Type::String) return type_error(node, "a string");
  return node.string();
}

Result<std::uint64_t> read_u64(const Node& node) {
  return read_unsigned<std::uint64_t>(node, "u64");
}

}  // namespace

Result<std::uint8_t> read_u8(const Node& node) {
  return read_unsigned<std::uint8_t>(node, "u8");
}

// ---- records ----

Result<Record> Record::open(const Node& node, std::string_view struct_name,
                            std::vector<std::string> fields,
                            std::vector<std::string> optional_fields) {
  Record r;
  r.name_ = struct_name;
  r.end_ = node.end_position();
  for (auto& f : fields) r.fields_.push_back({std::move(f), false, nullptr});
  for (auto& f : optional_fields) {
    bool listed = false;
    for (auto& existing : r.fields_) {
      if (existing.name == f) {
        existing.optional = true;
        listed = true;
      }
    }
    if (!listed) r.fields_.push_back({std::move(f), true, nullptr});
  }
  const std::string expected = "struct " + r.name_;
  switch (node.type()) {
    case Node::Type::Object: {
      for (const auto& m : node.members()) {
        for (auto& f : r.fields_) {
          if (f.name != m.key) continue;
          if (f.node) return Error::json("duplicate field `" + f.name + "`" + at(m.key_position));
          f.node = &m.value;
        }
      }
      for (const auto& f : r.fields_) {
        if (!f.node && !f.optional) {
          return Error::json("missing field `" + f.name + "`" + at(r.end_));
        }
      }
      return r;
    }
    case Node::Type::Array: {
      const auto& elements = node.elements();
      for (std::size_t k = 0; k < r.fields_.size(); ++k) {
        if (k >= elements.size()) {
          return Error::json("invalid length " + std::to_string(elements.size()) + ", expected " +
                             expected + " with " + std::to_string(r.fields_.size()) +
                             (r.fields_.size() == 1 ? " element" : " elements") + at(r.end_));
        }
        r.fields_[k].node = &elements[k];
      }
      if (elements.size() > r.fields_.size()) {
        return Error::json("trailing characters" + at(elements[r.fields_.size()].start_position()));
      }
      return r;
    }
    default:
      return type_error(node, expected);
  }
}

const Record::Field* Record::find(std::string_view field) const {
  for (const auto& f : fields_) {
    if (f.name == field) return &f;
  }
  return nullptr;
}

Result<const Node*> Record::required(std::string_view field) const {
  const Field* f = find(field);
  if (!f) return Error::other("the record " + name_ + " declares no field " + std::string(field));
  if (!f->node) return Error::json("missing field `" + f->name + "`" + at(end_));
  return f->node;
}

const Node* Record::node(std::string_view field) const {
  const Field* f = find(field);
  return f ? f->node : nullptr;
}

#define HL_RECORD_READER(name, type, reader)                \
  Result<type> Record::name(std::string_view field) const { \
    HL_TRY_ASSIGN(const Node* n, required(field));          \
    return reader(*n);                                      \
  }
HL_RECORD_READER(text, std::string, read_text)
HL_RECORD_READER(u64, std::uint64_t, read_u64)
HL_RECORD_READER(u8, std::uint8_t, read_u8)
#undef HL_RECORD_READER

Result<std::optional<std::string>> Record::optional_text(std::string_view field) const {
  const Node* n = node(field);
  if (!n || n->type() == Node::Type::Null) return std::optional<std::string>();
  HL_TRY_ASSIGN(std::string v, read_text(*n));
  return std::optional<std::string>(std::move(v));
}

}  // namespace hl::json
