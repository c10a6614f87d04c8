// Fuzz target: any bytes as a depot's detached signature file, read as the signature check reads
// it (version rule, the signatures array, hexadecimal signatures). Every input must end in a list
// of signatures or a refusal, never in a crash.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "vexo/pipeline/signature_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    vexo::pipeline::read_signature_file(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
