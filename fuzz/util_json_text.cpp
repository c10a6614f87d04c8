// JSON text from outside (settings, messages): any bytes must parse or be refused with an
// Exception, and what parses must write text that parses to the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"

using namespace ostrel::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JSON::Value::SharedPtr value;
  try {
    value = JSON::ParseValue(text);
  } catch (const Exception&) {
    return 0;
  }
  if (!value) return 0;
  const std::string written = JSON::FormatValue(*value, 0, 1);
  const JSON::Value::SharedPtr again = JSON::ParseValue(written);
  if (!again || JSON::FormatValue(*again, 0, 1) != written) std::abort();
  return 0;
}
