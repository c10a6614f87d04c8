#include "json_document.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "payload_cost.h"
#include "winsys/unicode.h"

namespace vexo::api {

namespace {

using json = nlohmann::json;

// Bytes a string holds as they are: printable ASCII but the quote and the backslash (0x7F
// included, as the library takes it).
constexpr std::array<bool, 256> plain_bytes() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> is_plain = plain_bytes();

// Sixteen bytes compared at once (GCC's and clang's portable vectors, SSE2 on x86-64).
using byte_vector = signed char __attribute__((vector_size(16)));

// Whether any of the sixteen bytes at bytes is not a plain one; as signed values, the bytes from
// 0x80 are below zero, so one comparison finds them with the control bytes.
bool has_special_byte(const char* bytes) {
  byte_vector v;
  std::memcpy(&v, bytes, sizeof v);
  const byte_vector zero{};
  const byte_vector special = (v < zero + ' ') | (v == zero + '"') | (v == zero + '\\');
  std::uint64_t halves[2];
  std::memcpy(halves, &special, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What strtod makes of a number from_chars leaves out of range (an underflow that the library
// keeps as zero or a subnormal, or an overflow it refuses): the token with the locale's decimal
// point, as the library hands it over.
double strtod_number(const char* begin, const char* end) {
  std::string token(begin, end);
  const char decimal_point = *std::localeconv()->decimal_point;
  for (char& c : token) {
    if (c == '.') c = decimal_point;
  }
  return std::strtod(token.c_str(), nullptr);
}

class document_reader {
 public:
  document_reader(std::string_view text, std::size_t max_depth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  json read() {
    skip_byte_order_mark();
    json document;
    // Where the next value goes: the document, an array's new element or an object's member.
    json* slot = &document;
    while (slot) {
      skip_whitespace();
      const int c = peek();
      if (c == '[' || c == '{') {
        slot = open(*slot, c == '[');
        if (slot) continue;
      } else {
        *slot = read_scalar();
      }
      slot = next_slot();
    }
    skip_whitespace();
    // The library takes a NUL byte for the end, as C strings have it.
    if (p_ != end_ && *p_ != '\0') fail(p_, "unexpected text after the value");
    return document;
  }

 private:
  [[noreturn]] void fail(const char* at, const char* what) const {
    throw std::runtime_error(std::string(what) + " at byte " + std::to_string(at - begin_));
  }

  int peek() const { return p_ != end_ ? static_cast<unsigned char>(*p_) : -1; }

  void expect(char c, const char* what) {
    if (peek() != c) fail(p_, what);
    ++p_;
  }

  // A text starting with the mark's first byte must hold all of it.
  void skip_byte_order_mark() {
    if (peek() != 0xEF) return;
    if (end_ - p_ < 3 || std::memcmp(p_, "\xEF\xBB\xBF", 3) != 0) fail(p_, "invalid byte order mark");
    p_ += 3;
  }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Makes slot an empty array or object; the slot of its first value, or null when it closes at
  // once.
  json* open(json& slot, bool array) {
    if (open_.size() >= max_depth_) fail(p_, "nested too deep");
    ++p_;
    slot = array ? json::array() : json::object();
    open_.push_back(&slot);
    skip_whitespace();
    if (peek() == (array ? ']' : '}')) {
      ++p_;
      open_.pop_back();
      return nullptr;
    }
    return array ? &slot.emplace_back() : &member(slot);
  }

  // After a value: closes the containers that end there; the slot of the next value, or null
  // when the document's value is complete.
  json* next_slot() {
    while (!open_.empty()) {
      skip_whitespace();
      json& container = *open_.back();
      const bool array = container.is_array();
      const int c = peek();
      if (c == ',') {
        ++p_;
        return array ? &container.emplace_back() : &member(container);
      }
      if (c != (array ? ']' : '}')) fail(p_, array ? "expected ',' or ']'" : "expected ',' or '}'");
      ++p_;
      open_.pop_back();
    }
    return nullptr;
  }

  // Reads a member's name and colon; the member's slot, which a duplicate name reuses (the last
  // value wins, as in the library).
  json& member(json& object) {
    skip_whitespace();
    expect('"', "expected a member name");
    std::string name = read_string();
    skip_whitespace();
    expect(':', "expected ':'");
    return object.get_ref<json::object_t&>()[std::move(name)];
  }

  json read_scalar() {
    switch (peek()) {
      case '"':
        ++p_;
        return json(read_string());
      case 't':
        read_literal("true");
        return json(true);
      case 'f':
        read_literal("false");
        return json(false);
      case 'n':
        read_literal("null");
        return json(nullptr);
      default:
        if (peek() == '-' || is_digit(peek())) return read_number();
        fail(p_, "expected a value");
    }
  }

  void read_literal(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0) {
      fail(p_, "invalid literal");
    }
    p_ += literal.size();
  }

  // Past plain bytes: sixteen at a time while no special byte is among them, then one at a time.
  void skip_plain_bytes() {
    const char* p = p_;
    while (end_ - p >= 16 && !has_special_byte(p)) p += 16;
    while (p != end_ && is_plain[static_cast<unsigned char>(*p)]) ++p;
    p_ = p;
  }

  // The string whose opening quote was just read; the text is taken as it stands unless it holds
  // escapes.
  std::string read_string() {
    const char* run = p_;
    std::string unescaped;
    bool escaped = false;
    while (true) {
      skip_plain_bytes();
      if (p_ == end_) fail(p_, "unterminated string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        const char* const close = p_++;
        if (!escaped) return std::string(run, close);
        unescaped.append(run, close);
        return unescaped;
      }
      if (c == '\\') {
        unescaped.append(run, p_);
        escaped = true;
        read_escape(unescaped);
        run = p_;
      } else if (c < 0x20) {
        fail(p_, "control character in a string");
      } else {
        const winsys::decoded_utf8 decoded =
            winsys::decode_utf8(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
        if (!decoded.valid) fail(p_, "ill-formed UTF-8 in a string");
        p_ += decoded.length;
      }
    }
  }

  void read_escape(std::string& out) {
    const char* const at = p_++;
    switch (peek()) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        ++p_;
        std::uint32_t code_point = read_hex4(at);
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) fail(at, "low surrogate without a high one");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail(at, "high surrogate without a low one");
          p_ += 2;
          const std::uint32_t low = read_hex4(at);
          if (low < 0xDC00 || low > 0xDFFF) fail(at, "high surrogate without a low one");
          code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
        }
        winsys::append_utf8(out, code_point);
        return;
      }
      default:
        fail(at, "invalid escape");
    }
    ++p_;
  }

  std::uint32_t read_hex4(const char* escape) {
    if (end_ - p_ < 4) fail(escape, "\\u needs four hex digits");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(static_cast<unsigned char>(*p_++));
      if (digit < 0) fail(escape, "\\u needs four hex digits");
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  void skip_digits() {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }

  // RFC 8259's number; a digit after a leading zero is left to end the value (and be refused
  // there), as the library's lexer leaves it to the next token.
  json read_number() {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!is_digit(peek())) fail(p_, "expected a digit");
    if (*p_++ != '0') skip_digits();
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++p_;
      if (!is_digit(peek())) fail(p_, "expected a digit after '.'");
      skip_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!is_digit(peek())) fail(p_, "expected a digit in the exponent");
      skip_digits();
    }
    // Integers that do not fit their type become doubles, as in the library.
    if (integral && negative) {
      json::number_integer_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) return json(value);
    } else if (integral) {
      json::number_unsigned_t value = 0;
      if (std::from_chars(start, p_, value).ec == std::errc()) return json(value);
    }
    double value = 0;
    if (std::from_chars(start, p_, value).ec != std::errc()) value = strtod_number(start, p_);
    if (!std::isfinite(value)) fail(start, "number out of range");
    return json(value);
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  // The arrays and objects being filled, innermost last; an open one's slot never moves, as only
  // the innermost grows.
  std::vector<json*> open_;
};

// What a document holds (payload_cost.h): an array's vector and an object's map; an array's
// element's room in the array's storage; an object's member in the map's node, which holds the
// name and the value (a long name has a buffer of its own), and its value's place in the list
// the document moves every value to as it is taken apart; a string value on its own.
constexpr std::size_t array_cost = allocated(sizeof(json::array_t));
constexpr std::size_t object_cost = allocated(sizeof(json::object_t));
constexpr std::size_t element_cost = list_room(sizeof(json));
constexpr std::size_t member_cost =
    allocated(sizeof(json::object_t::value_type) + 4 * sizeof(void*)) + sizeof(json);

// Past a string whose opening quote is at p: the byte after its closing quote, or null when the
// text ends first. Quotes are found by memchr; one is escaped when an odd run of backslashes
// stands before it within the string (each run is counted once).
const char* string_end(const char* p, const char* end) {
  const char* const start = p + 1;
  for (const char* from = start; from < end;) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (quote == nullptr) return nullptr;
    const char* run = quote;
    while (run > start && run[-1] == '\\') --run;
    if ((quote - run) % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return nullptr;
}

// What the document of text would hold, from one pass over its tokens that builds nothing and
// stops once past max_cost. Text the reader refuses is priced as far as its tokens go: the reader
// builds no more of it than that. Nesting is the caller's to bound first.
std::size_t document_cost(std::string_view text, std::size_t max_cost) {
  struct open_container {
    bool array;
    // In an object, whether the next string is a member's name.
    bool name_next;
  };
  std::vector<open_container> open;
  std::size_t cost = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && cost <= max_cost) {
    const char c = *p;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ':') {
      ++p;
      continue;
    }
    if (c == ',' || c == ']' || c == '}') {
      if (c != ',' && !open.empty()) open.pop_back();
      if (!open.empty() && !open.back().array) open.back().name_next = c == ',';
      ++p;
      continue;
    }
    const bool in_array = !open.empty() && open.back().array;
    const bool name = !open.empty() && !open.back().array && open.back().name_next;
    if (name) open.back().name_next = false;
    if (in_array) cost += element_cost;
    if (c == '"') {
      const char* after = string_end(p, end);
      if (after == nullptr) after = end;
      const auto length = static_cast<std::size_t>(after - p);
      cost += name ? member_cost + string_buffer_cost(length) : string_cost(length);
      p = after;
    } else if (c == '[' || c == '{') {
      cost += c == '[' ? array_cost : object_cost;
      open.push_back({c == '[', c == '{'});
      ++p;
    } else {
      // A number or a literal, held in its slot.
      do {
        ++p;
      } while (p < end && std::strchr(",]} \t\r\n", *p) == nullptr);
    }
  }
  return cost;
}

// Skips the text of one JSON value from p, without reading it: a string to its closing quote,
// an array or object to its closing bracket (counting brackets outside strings), anything else
// to the next comma, bracket or space. Null when the text ends first.
const char* skip_value(const char* p, const char* end) {
  if (p == end) return nullptr;
  if (*p == '"') return string_end(p, end);
  if (*p != '[' && *p != '{') {
    while (p != end && std::strchr(",]} \t\r\n", *p) == nullptr) ++p;
    return p;
  }
  std::size_t depth = 0;
  while (p != end) {
    if (*p == '"') {
      p = string_end(p, end);
      if (p == nullptr) return nullptr;
      continue;
    }
    if (*p == '[' || *p == '{') ++depth;
    if ((*p == ']' || *p == '}') && --depth == 0) return p + 1;
    ++p;
  }
  return nullptr;
}

const char* skip_spaces(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace

nlohmann::json parse_json_member(std::string_view text, std::initializer_list<std::string_view> names,
                                 std::size_t max_depth, std::size_t max_cost) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (text.size() >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  p = skip_spaces(p, end);
  if (p == end || *p != '{') return json();
  ++p;
  std::string_view found;
  while (true) {
    p = skip_spaces(p, end);
    if (p == end || *p != '"') break;
    const char* const key = p;
    p = string_end(p, end);
    if (p == nullptr) break;
    // A name with escapes is read as the document reads it.
    const std::string_view raw(key + 1, static_cast<std::size_t>(p - key - 2));
    std::string decoded(raw);
    if (raw.find('\\') != std::string_view::npos) {
      try {
        decoded = parse_json_document(std::string_view(key, static_cast<std::size_t>(p - key)), 1).get<std::string>();
      } catch (const std::runtime_error&) {
        break;
      }
    }
    const bool named = std::find(names.begin(), names.end(), decoded) != names.end();
    p = skip_spaces(p, end);
    if (p == end || *p != ':') break;
    const char* const value = skip_spaces(p + 1, end);
    p = skip_value(value, end);
    if (p == nullptr) break;
    if (named) found = std::string_view(value, static_cast<std::size_t>(p - value));
    p = skip_spaces(p, end);
    if (p == end || *p != ',') break;
    ++p;
  }
  if (found.empty()) return json();
  try {
    return parse_json_document(found, max_depth, max_cost);
  } catch (const std::runtime_error&) {
    return json();
  }
}

nlohmann::json parse_json_document(std::string_view text, std::size_t max_depth, std::size_t max_cost) {
  if (max_cost != std::numeric_limits<std::size_t>::max() && document_cost(text, max_cost) > max_cost) {
    throw std::runtime_error("the document would hold more than " + std::to_string(max_cost) + " bytes");
  }
  return document_reader(text, max_depth).read();
}

}  // namespace vexo::api
