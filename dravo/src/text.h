#pragma once
// Text helpers of the logger: the bounded formatter, the short form of a function name, inline
// tags, and the process name. Stateless: any thread.

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace dravo::detail {

// Formats into buffer (size > 20). On a formatting error the text is cut to size - 20 and
// " (vsnprintf error) " appended; text that does not fit ends in " (truncated) ". In both cases a
// format ending in a line feed keeps its line feed last. The length written.
std::size_t bounded_format(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
std::size_t bounded_vformat(char* buffer, std::size_t size, const char* format, va_list arguments);

struct function_name {
  std::string short_name;  // "Class::method" of "void __cdecl dravo::Class::method(int)"
  std::string method;      // the part after the first "::" ("method"); the whole name without one
};
function_name shorten_function(std::string_view function);

// A message that starts "-tag- " carries an inline tag: the tag, and the text after it.
bool split_inline_tag(std::string_view message, std::string_view& tag, std::string_view& text);

// The text without a leading "<method> " and then "<short name> ".
std::string_view strip_function_prefix(std::string_view text, const function_name& name);

// Lays one record out as the rings keep it: "-", the tag, "-", NUL, the function name, NUL, the
// message, NUL. In `size` bytes (at least 5) the parts are cut in that order, so the record always
// fits with its three terminators. The bytes written.
std::size_t lay_out_record(char* buffer, std::size_t size, std::string_view tag, std::string_view function,
                           std::string_view message);

// Letters and digits of the executable path's last component, up to its first "." (at most 19).
std::string process_name_of(std::string_view executable_path);

}  // namespace dravo::detail
