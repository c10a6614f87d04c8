// Link files found in folders that users can write: any bytes must parse or be refused without
// harm, and what parses must write back to text that parses to the same link.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "winsys/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  winsys::shell_link link;
  if (!winsys::shell_link::parse(text, link)) return 0;
  winsys::shell_link again;
  if (!winsys::shell_link::parse(link.to_text(), again) || again.to_text() != link.to_text()) std::abort();
  return 0;
}
