// Stored symmetric keys from outside: the first byte picks the form (0: binary, 1: JSON text,
// 2: XML text), the rest is read as a registered serializable object. Every input must end in
// an object or an Exception.

#include <cstddef>
#include <cstdint>

#include "ostrel/util/Exception.h"
#include "serializable_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    ReadSerializableForm(data, size);
  } catch (const ostrel::util::Exception&) {
  }
  return 0;
}
