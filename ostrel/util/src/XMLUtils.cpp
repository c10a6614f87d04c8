/*
 * Builds and escapes text for XML and URLs, and counts bits in a 64-bit word. The functions share
 * no state. OpenTag and CloseTag indent by two spaces per level, so a pair given the same level
 * lines up, while FormatXMLNode leaves the layout to pugixml.
 */
#include "ostrel/util/XMLUtils.h"

#include <pugixml.hpp>

#include <sstream>

#include "Hex.h"

namespace ostrel {
namespace util {
namespace {

// Tests ASCII ranges directly, so the answer does not depend on the locale. Punctuation is not
// kept: "." becomes "%2E".
bool IsKept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string XMLEncode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': result += "&quot;"; break;
      case '&': result += "&amp;"; break;
      case '\'': result += "&apos;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      default: result += c; break;
    }
  }
  return result;
}

std::string URLEncode(const std::string& text) {
  std::string result;
  result.reserve(text.size() * 3);
  for (char c : text) {
    // Without the cast a byte such as 0xE9 is negative where char is signed, and the shift below
    // would give a negative index.
    const auto b = static_cast<unsigned char>(c);
    if (IsKept(b)) {
      result += c;
    } else {
      result += '%';
      result += UpperHexDigits[b >> 4];
      result += UpperHexDigits[b & 0xF];
    }
  }
  return result;
}

std::string URLDecode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The subtraction cannot wrap because i is below the size. A "%" without two hex digits after
    // it is copied as it stands, and "+" stays "+".
    if (text[i] == '%' && text.size() - i > 2) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        result += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    result += text[i];
  }
  return result;
}

std::string OpenTag(std::size_t level, const std::string& name, const Attributes& attributes,
                    bool close, bool lineEnd) {
  std::string result(2 * level, ' ');
  result += '<';
  result += name;
  if (!attributes.empty()) {
    result += ' ';
    // Further attributes start under the first one: at level 1 with the name "a" that is column 5.
    const std::size_t column = result.size();
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (i > 0) {
        result += '\n';
        result.append(column, ' ');
      }
      result += attributes[i].first;
      result += " = \"";
      result += attributes[i].second;
      result += '"';
    }
  }
  if (close) result += '/';
  result += '>';
  if (lineEnd) result += '\n';
  return result;
}

std::string CloseTag(std::size_t level, const std::string& name, bool lineEnd) {
  std::string result(2 * level, ' ');
  result += "</";
  result += name;
  result += '>';
  if (lineEnd) result += '\n';
  return result;
}

std::string FormatXMLNode(const pugi::xml_node& node, std::size_t width) {
  std::ostringstream stream;
  pugi::xml_writer_stream writer(stream);
  const std::string indent(width, ' ');
  node.print(writer, indent.c_str(), pugi::format_indent | pugi::format_indent_attributes,
             pugi::encoding_utf8);
  return stream.str();
}

std::size_t CountSetBits(ui64 value) {
  return static_cast<std::size_t>(__builtin_popcountll(value));
}

std::size_t CountClearBits(ui64 value) { return 64 - CountSetBits(value); }

}  // namespace util
}  // namespace ostrel
