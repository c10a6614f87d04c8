/*
 * Converts zero-terminated UTF-16 to UTF-8, giving an empty string for null or for any unpaired
 * surrogate.
 */
#include "vexo/windows/utf16.h"

#include <string_view>

#include "winsys/unicode.h"

namespace vexo::windows {

std::string utf16_to_utf8(const char16_t* text) {
  if (text == nullptr) return {};
  const std::u16string_view units(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    // The low half of a valid pair is skipped below, so one met here stands alone.
    if (low) return {};
    if (high) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
      ++i;
    }
  }
  return winsys::utf16_to_utf8(units);
}

}  // namespace vexo::windows
