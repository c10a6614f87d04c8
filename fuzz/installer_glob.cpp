// Wildcard patterns and names: the input's first line is the pattern, the rest the name. Any
// pair matches or not in time, and a pattern always matches the text it names when it has no
// magic.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/installer/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string pattern = input.substr(0, line);
  const std::string name = line == std::string::npos ? std::string() : input.substr(line + 1);
  (void)vexo::installer::glob::filter({name}, pattern);
  (void)vexo::installer::glob::translate(pattern);
  if (!vexo::installer::glob::has_magic(pattern) && vexo::installer::glob::filter({pattern}, pattern).empty()) {
    std::abort();
  }
  return 0;
}
