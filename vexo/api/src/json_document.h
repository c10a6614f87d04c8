#pragma once
// JSON text read into a document in one pass that copies runs of plain string bytes in bulk,
// where the library's own parser takes a character at a time. It accepts exactly the text that
// nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false) accepts and builds the
// same document: RFC 8259 grammar without comments, a leading UTF-8 byte order mark skipped,
// strings of well-formed UTF-8, numbers typed as the library types them (unsigned, signed, else
// a finite double), the last of duplicate members kept, and a NUL byte after the value ending the
// text. Unlike the library it also refuses arrays and objects nested deeper than max_depth, and a
// text whose document would hold more than max_cost bytes (its nodes, containers and strings
// counted as they are made, payload_cost.h: a document of a million empty objects is refused
// before it holds its bound), and it never recurses, whatever the depth. Stateless: any thread.

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace vexo::api {

// The document text holds; throws std::runtime_error naming the byte offset where text is
// refused.
nlohmann::json parse_json_document(std::string_view text, std::size_t max_depth,
                                   std::size_t max_cost = std::numeric_limits<std::size_t>::max());

// The value of the last member of the text's top-level object with one of the names, read as
// parse_json_document reads it, without building the document around it: the rest is skipped in
// one pass that never recurses and checks no more than it must to find the members. Null when
// the text holds no object, or the member does not read, or the text ends before it. For a frame
// refused for its depth or what its document would hold: its envelope's msgId.
nlohmann::json parse_json_member(std::string_view text, std::initializer_list<std::string_view> names,
                                 std::size_t max_depth, std::size_t max_cost);

}  // namespace vexo::api
