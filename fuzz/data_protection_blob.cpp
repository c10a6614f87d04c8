// Opens any bytes as a protected blob. The machine key is a fixed one, so the seeds (blobs
// made under it) pass authentication and mutations of them reach every step of the reader.
// The first byte gives the length of the entropy (0 to 15 bytes) that follows it; the rest is
// the blob.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fixed_machine.h"
#include "winsys/data_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixed_machine_root("fuzz_data_protection");
  if (size == 0) return 0;
  const std::size_t entropy_size = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string plain;
  winsys::unprotect_data(input.substr(entropy_size), input.substr(0, entropy_size), plain);
  return 0;
}
