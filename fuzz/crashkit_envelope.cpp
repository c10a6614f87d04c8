// Envelopes are read back from the outbox, where other processes write too: any bytes must parse
// or be refused cleanly, and what parses must be written and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crashkit/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<crashkit::envelope> parsed = crashkit::envelope::parse(bytes);
  if (!parsed) return 0;
  const std::optional<crashkit::envelope> again = crashkit::envelope::parse(parsed->serialize());
  if (!again || !(*again == *parsed)) std::abort();
  parsed->event_id();
  return 0;
}
