// JSON text: the tokenizer and recursive-descent parser behind JSON::ParseValue, and the
// formatter behind JSON::FormatValue. The grammar is JSON with the extensions other producers
// of this system's files rely on: NaN, Inf and Infinity, a leading plus sign, leading zeros,
// numbers that start or end with a point, and top-level text after the first value.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>

#include "Hex.h"
#include "NumberText.h"
#include "UTF8.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {
namespace JSON {
namespace {

// Deeper documents are refused: parsing and formatting recurse once per level.
constexpr std::size_t MaxDepth = 512;
// Error messages quote at most this many bytes of the input, which may hold secrets.
constexpr std::size_t MaxExcerpt = 32;

// The C locale's classes, whatever locale the process has set.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDelimiter(char c) {
  return c == ',' || c == ':' || c == ']' || c == '}' || c == '\0' || IsSpace(c);
}

// At most MaxExcerpt bytes of text, cut before a partial UTF-8 sequence, "..." when cut.
std::string Excerpt(const char* text, std::size_t length) {
  if (length <= MaxExcerpt) return std::string(text, length);
  std::size_t cut = MaxExcerpt;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text, cut) + "...";
}

std::string Excerpt(const char* text) {
  std::size_t length = 0;
  while (length <= MaxExcerpt && text[length] != '\0') ++length;
  return Excerpt(text, length);
}

[[noreturn]] void Fail(std::size_t offset, const std::string& message) {
  OSTREL_UTIL_THROW(-1, message + FormatString(" (at offset %zu)", offset));
}

// The value of the four hex digits at text, or -1 (with bad at the first non-digit).
i32 ReadHex4(const char* text, const char** bad) {
  i32 value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexDigitValue(text[i]);  // stops at the NUL: it is no digit
    if (digit < 0) {
      *bad = text + i;
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

class Tokenizer {
 public:
  enum Kind {
    End = 0,
    String = 1,
    Number = 2,
    True = 3,
    False = 4,
    Null = 5,
    LeftBracket = 6,
    RightBracket = 7,
    LeftBrace = 8,
    RightBrace = 9,
    Colon = 10,
    Comma = 11,
  };

  struct Token {
    Kind kind = End;
    std::string text;
    Variant value;           // the f64 of a Number
    std::size_t offset = 0;  // where the token starts in the input
  };

  explicit Tokenizer(const char* text) : begin(text), current(text) {}

  Token GetToken();
  // Hands a token back; GetToken serves handed-back tokens first, oldest first.
  void PutBack(Token token) { pending.push_back(std::move(token)); }

  [[noreturn]] void FailAt(const char* where, const char* format) const {
    Fail(Offset(where), FormatString(format, Excerpt(where).c_str()));
  }
  std::size_t Offset(const char* where) const { return static_cast<std::size_t>(where - begin); }

 private:
  Token Punctuation(Kind kind);
  Token ScanWord();
  Token ScanString();
  Token ScanNumber();
  Token MakeNumber(const char* start, f64 value);

  const char* const begin;
  const char* current;
  std::deque<Token> pending;
};

Tokenizer::Token Tokenizer::GetToken() {
  if (!pending.empty()) {
    Token token = std::move(pending.front());
    pending.pop_front();
    return token;
  }
  while (IsSpace(*current)) ++current;
  switch (*current) {
    case '\0': {
      Token token;
      token.offset = Offset(current);
      return token;  // stays at the NUL: every later call gives End again
    }
    case '[': return Punctuation(LeftBracket);
    case ']': return Punctuation(RightBracket);
    case '{': return Punctuation(LeftBrace);
    case '}': return Punctuation(RightBrace);
    case ':': return Punctuation(Colon);
    case ',': return Punctuation(Comma);
    case '"': return ScanString();
    case 't':
    case 'f':
    case 'n': return ScanWord();
    case 'N':
      if (current[1] == 'a' && current[2] == 'N') {
        if (!IsDelimiter(current[3])) FailAt(current + 3, "Invalid json: %s");
        const char* start = current;
        current += 3;
        return MakeNumber(start, std::numeric_limits<f64>::quiet_NaN());
      }
      return ScanNumber();
    default: return ScanNumber();
  }
}

Tokenizer::Token Tokenizer::Punctuation(Kind kind) {
  Token token;
  token.kind = kind;
  token.offset = Offset(current++);
  return token;
}

Tokenizer::Token Tokenizer::ScanWord() {
  static const struct {
    const char* word;
    std::size_t length;
    Kind kind;
  } words[] = {{"true", 4, True}, {"false", 5, False}, {"null", 4, Null}};
  for (const auto& word : words) {
    // strncmp stops at the input's NUL, so it never reads past the end.
    if (std::strncmp(current, word.word, word.length) == 0 &&
        IsDelimiter(current[word.length])) {
      Token token;
      token.kind = word.kind;
      token.text = word.word;
      token.offset = Offset(current);
      current += word.length;
      return token;
    }
  }
  FailAt(current, "Invalid token: %s");
}

Tokenizer::Token Tokenizer::ScanString() {
  Token token;
  token.kind = String;
  token.offset = Offset(current);
  const char* p = current + 1;
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\0') Fail(Offset(p), "Missing '\"'.");
    if (c == '"') break;
    if (c < 0x20 || c == 0x7F) FailAt(p + 1, "Invalid string: %s.");
    if (c != '\\') {
      token.text += static_cast<char>(c);  // bytes from 0x80 pass: UTF-8 stays as it is
      ++p;
      continue;
    }
    const char escape = p[1];
    p += 2;
    switch (escape) {
      case '"':
      case '/':
      case '\\': token.text += escape; break;
      case 'b': token.text += '\b'; break;
      case 'f': token.text += '\f'; break;
      case 'n': token.text += '\n'; break;
      case 'r': token.text += '\r'; break;
      case 't': token.text += '\t'; break;
      case 'u': {
        const char* bad = nullptr;
        i32 codePoint = ReadHex4(p, &bad);
        if (codePoint < 0) FailAt(bad, "Invalid Unicode encoding: %s");
        p += 4;
        // A high surrogate directly followed by an escaped low one is one code point.
        if (codePoint >= 0xD800 && codePoint < 0xDC00 && p[0] == '\\' && p[1] == 'u') {
          const i32 low = ReadHex4(p + 2, &bad);
          if (low >= 0xDC00 && low < 0xE000) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        // A lone surrogate has no UTF-8 form; its bytes would be refused by every reader.
        if (codePoint >= 0xD800 && codePoint < 0xE000) codePoint = 0xFFFD;
        AppendUTF8(token.text, static_cast<char32_t>(codePoint));
        break;
      }
      default:
        // A backslash that ends the input shows nothing past it.
        FailAt(escape == '\0' ? p - 1 : p, "Invalid escape sequence: %s");
    }
  }
  ++p;  // the closing quote
  if (!IsDelimiter(*p)) FailAt(p, "Invalid string: %s.");
  current = p;
  return token;
}

Tokenizer::Token Tokenizer::ScanNumber() {
  const char* start = current;
  const char* p = current;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (p[0] == 'I' && p[1] == 'n' && p[2] == 'f') {
    p += 3;
    if (std::strncmp(p, "inity", 5) == 0) p += 5;
    if (!IsDelimiter(*p)) FailAt(p, "Invalid json: %s");
    current = p;
    const f64 infinity = std::numeric_limits<f64>::infinity();
    return MakeNumber(start, negative ? -infinity : infinity);
  }
  while (IsDigit(*p)) ++p;
  char* end = nullptr;
  f64 value;
  if (*p == '.' || *p == 'e' || *p == 'E') {
    value = ParseF64(start, &end);
  } else if (negative) {
    value = static_cast<f64>(stringToi64(start, &end, 10));
  } else {
    value = static_cast<f64>(stringToui64(start, &end, 10));
  }
  if (end == start || !IsDelimiter(*end)) FailAt(end, "Invalid json: %s");
  current = end;
  return MakeNumber(start, value);
}

Tokenizer::Token Tokenizer::MakeNumber(const char* start, f64 value) {
  Token token;
  token.kind = Number;
  token.text.assign(start, current);
  token.value = Variant(value);
  token.offset = Offset(start);
  return token;
}

}  // namespace

// The recursive-descent parser; a friend of the containers, whose fresh nodes cannot hold
// their parents and so skip the containment check.
class Parser {
 public:
  explicit Parser(const char* text) : tokenizer(text) {}

  Value::SharedPtr ParseValueHelper();

 private:
  using Token = Tokenizer::Token;

  void ParseArray(Array& array);
  void ParseObject(Object& object);
  [[noreturn]] void FailToken(const char* format, const Token& token) const {
    Fail(token.offset, FormatString(format, Excerpt(token.text.data(), token.text.size()).c_str()));
  }

  Tokenizer tokenizer;
  std::size_t depth = 0;
};

Value::SharedPtr Parser::ParseValueHelper() {
  Token token = tokenizer.GetToken();
  switch (token.kind) {
    case Tokenizer::String: return Value::SharedPtr(new String(std::move(token.text)));
    case Tokenizer::Number: {
      Number* number = new Number(std::move(token.value));
      number->text = std::move(token.text);
      return Value::SharedPtr(number);
    }
    case Tokenizer::True:
    case Tokenizer::False: return Value::SharedPtr(new Bool(token.text == "true"));
    case Tokenizer::Null: return Value::SharedPtr(new Null());
    case Tokenizer::LeftBracket:
    case Tokenizer::LeftBrace: {
      if (depth == MaxDepth) {
        Fail(token.offset, FormatString("Nesting deeper than %zu levels.", MaxDepth));
      }
      ++depth;
      Value::SharedPtr container;
      if (token.kind == Tokenizer::LeftBracket) {
        RefCounted::SharedPtr<Array> array(new Array());
        ParseArray(*array);
        container = std::move(array);
      } else {
        RefCounted::SharedPtr<Object> object(new Object());
        ParseObject(*object);
        container = std::move(object);
      }
      --depth;
      return container;
    }
    default:
      tokenizer.PutBack(std::move(token));
      return nullptr;
  }
}

void Parser::ParseArray(Array& array) {
  bool afterComma = false;
  for (;;) {
    bool gotValue = false;
    if (Value::SharedPtr value = ParseValueHelper()) {
      array.values.push_back(std::move(value));
      gotValue = true;
      afterComma = false;
    }
    const Token token = tokenizer.GetToken();
    if (token.kind == Tokenizer::RightBracket) {
      if (afterComma) FailToken("Unexpected token '%s'. Expecting value.", token);
      return;
    }
    if (token.kind != Tokenizer::Comma) {
      FailToken("Unexpected token %s. Expecting ',' or ']'.", token);
    }
    if (!gotValue) FailToken("Unexpected token '%s'. Expecting ','.", token);
    afterComma = true;
  }
}

void Parser::ParseObject(Object& object) {
  bool gotMember = false;
  bool afterComma = false;
  for (;;) {
    Token token = tokenizer.GetToken();
    switch (token.kind) {
      case Tokenizer::String: {
        if (gotMember) FailToken("Unexpected token '%s'. Expecting ','.", token);
        const Token colon = tokenizer.GetToken();
        if (colon.kind != Tokenizer::Colon) {
          FailToken("Unexpected token '%s'. Expecting ':'.", colon);
        }
        Value::SharedPtr value = ParseValueHelper();
        if (!value) Fail(tokenizer.GetToken().offset, "Expecting value.");
        object.AddMember(token.text, std::move(value));
        gotMember = true;
        break;
      }
      case Tokenizer::RightBrace:
        if (afterComma) FailToken("Unexpected token '%s'. Expecting \"name\".", token);
        return;
      case Tokenizer::Comma:
        if (!gotMember) FailToken("Unexpected token '%s'. Expecting ','.", token);
        gotMember = false;
        break;
      default: FailToken("Unexpected token %s. Expecting ',' or '}'.", token);
    }
    afterComma = !gotMember;
  }
}

Value::SharedPtr ParseValue(const std::string& text) {
  return Parser(text.c_str()).ParseValueHelper();
}

namespace {

void QuoteString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The parser refuses raw control bytes, so they go escaped (NUL included).
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += LowerHexDigits[byte >> 4];
          out += LowerHexDigits[byte & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void FormatNumber(std::string& out, const Variant& value) {
  switch (value.GetType()) {
    case Variant::TypeI8:
    case Variant::TypeI16:
    case Variant::TypeI32:
    case Variant::TypeI64: AppendInteger(out, value.To<i64>()); break;
    case Variant::TypeUi8:
    case Variant::TypeUi16:
    case Variant::TypeUi32:
    case Variant::TypeUi64:
    case Variant::TypeSizeT: AppendInteger(out, value.To<ui64>()); break;
    case Variant::TypeF32: out += FormatRoundTrip(value.To<f32>()); break;
    default: out += FormatRoundTrip(value.To<f64>());  // throws for kinds without a number
  }
}

void FormatValueHelper(std::string& out, const Value& value, std::size_t level,
                       std::size_t width, std::size_t depth);

// The elements of a container, one a line: opener, newline and indent, then per element the
// element's indentation, the element, a comma unless last, a newline and indent; closer.
template <typename Elements, typename WriteElement>
void FormatContainer(std::string& out, const Elements& elements, char opener, char closer,
                     std::size_t level, std::size_t width, std::size_t depth,
                     WriteElement writeElement) {
  if (depth == MaxDepth) OSTREL_UTIL_THROW_MESSAGE("Nesting deeper than %zu levels.", MaxDepth);
  out += opener;
  if (!elements.empty()) {
    const std::string indentation(level * width, ' ');
    out += '\n';
    out += indentation;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      out.append(width, ' ');
      writeElement(elements[i]);
      if (i + 1 < elements.size()) out += ',';
      out += '\n';
      out += indentation;
    }
  }
  out += closer;
}

void FormatValueHelper(std::string& out, const Value& value, std::size_t level,
                       std::size_t width, std::size_t depth) {
  const char* type = value.GetType();
  if (type == Bool::TypeName) {
    out += value.To<bool>() ? "true" : "false";
  } else if (type == Null::TypeName) {
    out += "null";
  } else if (type == Number::TypeName) {
    FormatNumber(out, static_cast<const Number&>(value).value);
  } else if (type == String::TypeName) {
    QuoteString(out, static_cast<const String&>(value).value);
  } else if (type == Array::TypeName) {
    FormatContainer(out, static_cast<const Array&>(value).values, '[', ']', level, width, depth,
                    [&](const Value::SharedPtr& element) {
                      FormatValueHelper(out, *element, level + 1, width, depth + 1);
                    });
  } else if (type == Object::TypeName) {
    FormatContainer(out, static_cast<const Object&>(value).values, '{', '}', level, width, depth,
                    [&](const std::pair<std::string, Value::SharedPtr>& member) {
                      QuoteString(out, member.first);
                      out += ": ";
                      FormatValueHelper(out, *member.second, level + 1, width, depth + 1);
                    });
  } else {
    OSTREL_UTIL_THROW_MESSAGE("Unknown value type %s.", type);
  }
}

}  // namespace

std::string FormatValue(const Value& value, std::size_t indentationLevel,
                        std::size_t indentationWidth) {
  std::string out;
  FormatValueHelper(out, value, indentationLevel, indentationWidth, 0);
  return out;
}

}  // namespace JSON
}  // namespace util
}  // namespace ostrel
