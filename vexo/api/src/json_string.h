#pragma once
// A string as a JSON string literal, byte for byte as nlohmann's writer prints it with non-ASCII
// kept and invalid UTF-8 replaced (dump with ensure_ascii off and error_handler_t::replace):
// quotes, backslashes and control characters escaped, everything else copied. Text that is not
// valid UTF-8 is left to nlohmann's writer, so its replacement characters fall exactly where
// that writer puts them. No state: any thread.

#include <string>
#include <string_view>

namespace vexo::api {

// Appends text, quoted and escaped, to out.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vexo::api
