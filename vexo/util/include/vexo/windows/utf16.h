#pragma once
// UTF-16 text from the system (user names, registry strings) as UTF-8. Stateless: any thread.

#include <string>

namespace vexo::windows {

// The UTF-8 text of zero-terminated UTF-16 text; empty for null and for text that is not
// valid UTF-16 (an unpaired surrogate).
std::string utf16_to_utf8(const char16_t* text);

}  // namespace vexo::windows
