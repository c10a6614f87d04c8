/*
 * Formats variadic arguments into a string by passing them on as a va_list; a null format gives an
 * empty string.
 */
#include "vexo/util/string_format.h"

#include <cstdarg>

#include "ostrel/util/StringUtils.h"

namespace vexo::util {

std::string string_format(const char* format, ...) {
  if (format == nullptr) return std::string();
  va_list arguments;
  va_start(arguments, format);
  std::string text = ostrel::util::FormatStringHelper(format, arguments);
  va_end(arguments);
  return text;
}

}  // namespace vexo::util
