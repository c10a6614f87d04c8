#include "winsys/debug_output.h"

#include <cstdio>
#include <string>

#include "winsys/unicode.h"

namespace winsys {

void output_debug_string(const char16_t* text) {
  if (text == nullptr) return;
  const std::string utf8 = utf16_to_utf8(text);
  // One locked stdio write keeps the text whole between threads.
  std::fwrite(utf8.data(), 1, utf8.size(), stderr);
  std::fflush(stderr);
}

}  // namespace winsys
