#pragma once
// printf-style formatting into a std::string of exactly the rendered characters; empty when the
// format renders nothing or the C formatter fails. Stateless: any thread.

#include <string>

namespace vexo::util {

std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vexo::util
