#pragma once
// A string as a JSON string literal, byte for byte as nlohmann's writer prints it with non-ASCII
// kept and invalid UTF-8 replaced (dump with ensure_ascii off and error_handler_t::replace):
// quotes, backslashes and control characters escaped, everything else copied, and each
// ill-formed part of the UTF-8 (a stray byte, or the start of a sequence up to the byte that
// breaks it) one U+FFFD, where that writer puts them. No state: any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::api {

// Appends text, quoted and escaped, to out.
void append_json_string(std::string& out, std::string_view text);

// Whether text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed part replaced by U+FFFD, as append_json_string prints it.
std::string valid_utf8(std::string_view text);

// Appends valid_utf8(text) to out, when out is given; its size either way.
std::size_t append_valid_utf8(std::string* out, std::string_view text);

}  // namespace vexo::api
