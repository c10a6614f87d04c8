// "installation.json" text as found on disk: any content gives a record or a refusal, and a
// record read back prints and reads again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/installer/installation_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexo::protocol::installer::Installation record;
  std::string error;
  if (!vexo::installer::installation_from_text(text, record, error)) return 0;
  std::string printed;
  try {
    printed = vexo::installer::installation_to_text(record);
  } catch (const std::runtime_error&) {
    return 0;  // a text that is not UTF-8 inside a JSON string escape
  }
  vexo::protocol::installer::Installation again;
  if (!vexo::installer::installation_from_text(printed, again, error)) std::abort();
  if (again.SerializeAsString() != record.SerializeAsString()) std::abort();
  return 0;
}
