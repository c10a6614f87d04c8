/*
 * Formats, takes apart and lays out the text of log records. lay_out_record packs the tag,
 * function and message for storage; the tag and name helpers later split and shorten those parts
 * for a file line, which bounded_format then builds. The parsing helpers work on views of the
 * caller's text, so the views they return live no longer than that text.
 */
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace dravo::detail {

std::size_t bounded_vformat(char* buffer, std::size_t size, const char* format, va_list arguments) {
  static const char error_mark[] = " (vsnprintf error) ";
  static const char truncated_mark[] = " (truncated) ";
  const int written = std::vsnprintf(buffer, size, format, arguments);
  std::size_t length;
  if (written < 0) {
    buffer[size - 1] = '\0';
    // The size of the mark includes its terminator, so the cut text and the mark together fit
    // exactly.
    length = std::min(std::strlen(buffer), size - sizeof error_mark);
    std::memcpy(buffer + length, error_mark, sizeof error_mark);
    length += sizeof error_mark - 1;
  } else if (static_cast<std::size_t>(written) >= size) {
    length = size - 1;
    std::memcpy(buffer + size - sizeof truncated_mark, truncated_mark, sizeof truncated_mark);
  } else {
    return static_cast<std::size_t>(written);
  }
  const std::size_t format_length = std::strlen(format);
  // Overwrites the mark's trailing space, so the length stays the same.
  if (format_length > 0 && format[format_length - 1] == '\n') buffer[length - 1] = '\n';
  return length;
}

std::size_t bounded_format(char* buffer, std::size_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = bounded_vformat(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}

function_name shorten_function(std::string_view name) {
  // The parameter list, balanced from its end.
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    // Counting from the end finds the outer parenthesis: "f(void (*)(int))" is cut to "f". This
    // comes before the search for spaces, which parameters may contain too.
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  // Return type and calling convention.
  const std::size_t last = name.find_last_of(" *");
  if (last != std::string_view::npos) name = name.substr(last + 1);
  constexpr std::string_view own_namespace = "dravo::";
  if (name.substr(0, own_namespace.size()) == own_namespace) name.remove_prefix(own_namespace.size());
  // The first "::" divides the name, so "A::B::run" has the method "B::run".
  const std::size_t scope = name.find("::");
  return {std::string(name), std::string(scope == std::string_view::npos ? name : name.substr(scope + 2))};
}

bool split_inline_tag(std::string_view message, std::string_view& tag, std::string_view& text) {
  if (message.empty() || message[0] != '-') return false;
  for (std::size_t i = 1; i < message.size() && message[i] != ' '; ++i) {
    // A tag needs at least one character and may contain dashes: "-a-b- x" gives "a-b" and "x". A
    // space before the closing dash means no tag.
    if (message[i] == '-' && i >= 2 && i + 1 < message.size() && message[i + 1] == ' ') {
      tag = message.substr(1, i - 1);
      text = message.substr(i + 2);
      return true;
    }
  }
  return false;
}

std::string_view strip_function_prefix(std::string_view text, const function_name& name) {
  // Both forms can come off in turn: "run Worker::run started" becomes "started". A text that is
  // just the name stays.
  for (const std::string& prefix : {name.method, name.short_name}) {
    if (!prefix.empty() && text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix &&
        text[prefix.size()] == ' ') {
      text.remove_prefix(prefix.size() + 1);
    }
  }
  return text;
}

std::size_t lay_out_record(char* buffer, std::size_t size, std::string_view tag, std::string_view function,
                           std::string_view message) {
  // Five bytes are set aside for dashes and terminators. With size 1024, a 3-character tag and a
  // 16-character function leave 1,000 for the message.
  std::size_t room = size - 5;
  const auto take = [&room](std::string_view part) {
    const std::size_t length = std::min(part.size(), room);
    room -= length;
    return part.substr(0, length);
  };
  tag = take(tag);
  function = take(function);
  message = take(message);
  char* at = buffer;
  const auto put = [&at](std::string_view part, char end) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
    *at++ = end;
  };
  *at++ = '-';
  put(tag, '-');
  *at++ = '\0';
  put(function, '\0');
  put(message, '\0');
  return static_cast<std::size_t>(at - buffer);
}

std::string process_name_of(std::string_view executable_path) {
  const std::size_t slash = executable_path.find_last_of("\\/");
  if (slash != std::string_view::npos) executable_path.remove_prefix(slash + 1);
  std::string name;
  for (const char c : executable_path) {
    // "my-app_2.bin" gives "myapp2"; a name that starts with a dot gives an empty string.
    if (c == '.' || name.size() == 19) break;
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

}  // namespace dravo::detail
