#pragma once
// Text helpers behind the XML forms of the library's objects: escaping for XML, percent
// encoding of attribute values, indented start and end tags built as plain text, printing of
// a pugixml node, and two bit counters. Pure functions: any thread may call them.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/util/Types.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace ostrel {
namespace util {

// (name, value) pairs, written by OpenTag in the order they were added.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Replaces the five XML special characters (" & ' < >) with their entities.
std::string XMLEncode(const std::string& text);

// Keeps ASCII digits and letters; writes every other byte as "%" and two upper-case hex digits.
std::string URLEncode(const std::string& text);

// Turns every "%" followed by two hex digits (either case) into that byte. A "%" without two
// hex digits after it (malformed, or cut off at the end) is copied as it is.
std::string URLDecode(const std::string& text);

// A start tag indented by 2 x level blanks. The first attribute follows the name after one
// blank; each further one goes on its own line, its name lined up under the first one's.
// Values are inserted exactly as given (encode free text first). `close` makes it "/>",
// `lineEnd` appends a line feed.
std::string OpenTag(std::size_t level, const std::string& name, const Attributes& attributes,
                    bool close, bool lineEnd);

// 2 x level blanks, "</name>", and a line feed when `lineEnd` is set.
std::string CloseTag(std::size_t level, const std::string& name, bool lineEnd);

// The node and its subtree as UTF-8 text, one element and one attribute per line, indented by
// `width` blanks per level.
std::string FormatXMLNode(const pugi::xml_node& node, std::size_t width);

// The number of 1 bits, and of 0 bits, in `value`.
std::size_t CountSetBits(ui64 value);
std::size_t CountClearBits(ui64 value);

}  // namespace util
}  // namespace ostrel
