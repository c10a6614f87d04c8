// A depot's "manifest.json" as found in a depot folder: any content gives a manifest or the
// empty one.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vexo/installer/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_installer_manifest." + std::to_string(::getpid()) + ".json";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  (void)vexo::installer::load_manifest(path);
  return 0;
}
