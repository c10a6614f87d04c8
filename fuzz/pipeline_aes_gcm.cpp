// Fuzz target: the hexadecimal key, IV and tag of an update description and the encrypted bytes
// through the AES-GCM decryptor. The input is four parts split at the first three '|' bytes:
// key, IV, tag (as text) and the data. Every input must end in plain bytes, a runtime_error or an
// evp_exception, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexo/pipeline/aes_gcm_decryptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[4];
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t bar = input.find('|', at);
    if (bar == std::string::npos) return 0;
    parts[i] = input.substr(at, bar - at);
    at = bar + 1;
  }
  parts[3] = input.substr(at);
  try {
    vexo::pipeline::aes_gcm_decryptor decryptor;
    decryptor.init(parts[0], parts[1], parts[2]);
    decryptor.update(parts[3]);
    decryptor.finish();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
