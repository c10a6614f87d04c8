#pragma once
// UTF-8 and UTF-16 conversions for the stand-ins that keep UTF-16 texts in UTF-8 files or
// write them to UTF-8 streams. Private to the library; no state, any thread.

#include <optional>
#include <string>
#include <string_view>

namespace winsys {

// Strict: nothing for text that is not valid UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace winsys
