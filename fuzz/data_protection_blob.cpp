// Opens any bytes as a protected blob. The machine key is a fixed one, so the seeds (blobs
// made under it) pass authentication and mutations of them reach every step of the reader.
// The first byte gives the length of the entropy (0 to 15 bytes) that follows it; the rest is
// the blob.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "winsys/data_protection.h"

namespace {

std::string& machine_root() {
  static std::string root;
  return root;
}

void remove_machine_root() {
  std::error_code ignored;
  std::filesystem::remove_all(machine_root(), ignored);
}

void set_up_machine() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_data_protection.XXXXXX";
  if (::mkdtemp(&base[0]) == nullptr) std::abort();
  machine_root() = base;
  std::atexit(remove_machine_root);
  ::setenv("NIMBRA_MACHINE_ROOT", base.c_str(), 1);
  ::mkdir((base + "/data_protection").c_str(), 0700);
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  std::ofstream(winsys::machine_key_file(), std::ios::binary) << key;
  ::chmod(winsys::machine_key_file().c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (set_up_machine(), true);
  (void)ready;
  if (size == 0) return 0;
  const std::size_t entropy_size = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string plain;
  winsys::unprotect_data(input.substr(entropy_size), input.substr(0, entropy_size), plain);
  return 0;
}
