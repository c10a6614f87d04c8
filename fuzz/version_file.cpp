// "version.json" as found on disk: any content gives a version text or an empty one.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vexo/configuration/application.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_version_file." + std::to_string(::getpid()) + ".json";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  vexo::configuration::application::version_number(path);
  return 0;
}
