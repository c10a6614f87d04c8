#include "json_document.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  document_reader(std::string_view text, std::size_t max_depth, std::size_t max_cost)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth),
        max_cost_(max_cost) {}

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

  // Counts what the document holds as it grows (payload_cost.h): refused once past the most it
  // may, before it grows further.
  void costs(std::size_t bytes) {
    cost_ += bytes;
    if (cost_ > max_cost_) fail(p_, "the document would hold more than its bound");
  }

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
    // The array's vector or the object's map.
    costs(array ? allocated(sizeof(json::array_t)) : allocated(sizeof(json::object_t)));
    ++p_;
    slot = array ? json::array() : json::object();
    open_.push_back(&slot);
    skip_whitespace();
    if (peek() == (array ? ']' : '}')) {
      ++p_;
      open_.pop_back();
      return nullptr;
    }
    return array ? &element(slot) : &member(slot);
  }

  // A new last element of the array, counted at its place in the array's storage, which doubles
  // as it grows.
  json& element(json& array) {
    costs(2 * sizeof(json));
    return array.emplace_back();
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
        return array ? &element(container) : &member(container);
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
    // The map's node holds the name and the value; a long name has a buffer of its own.
    costs(allocated(sizeof(json::object_t::value_type) + 4 * sizeof(void*)) + string_buffer_cost(name.size()));
    skip_whitespace();
    expect(':', "expected ':'");
    return object.get_ref<json::object_t&>()[std::move(name)];
  }

  json read_scalar() {
    switch (peek()) {
      case '"': {
        ++p_;
        std::string text = read_string();
        costs(string_cost(text.size()));
        return json(std::move(text));
      }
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
  const std::size_t max_cost_;
  std::size_t cost_ = 0;
  // The arrays and objects being filled, innermost last; an open one's slot never moves, as only
  // the innermost grows.
  std::vector<json*> open_;
};

}  // namespace

nlohmann::json parse_json_document(std::string_view text, std::size_t max_depth, std::size_t max_cost) {
  return document_reader(text, max_depth, max_cost).read();
}

}  // namespace vexo::api
