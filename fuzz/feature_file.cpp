// Feature files as a user may write them: every flag they define has a key of letters, digits,
// blanks, dots and underscores that starts and ends with a letter or digit.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/util/feature_flags/features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vexo::util::feature_flags::features;
  features::destroy();
  features::create();
  features::parse_string(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& flag : features::current()->get_all()) {
    const std::string& key = flag.first;
    const auto edge = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (key.size() < 2 || !edge(key.front()) || !edge(key.back())) std::abort();
  }
  return 0;
}
