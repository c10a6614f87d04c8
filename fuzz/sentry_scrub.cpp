// Scrubs any bytes as a report text: the result is bounded and the expressions never overrun.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vexo/sentry/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string scrubbed = vexo::crash_reporting::scrub_pii(text);
  // Every rule shortens or keeps a text but for a few fixed replacement texts per match.
  if (scrubbed.size() > 16 * vexo::crash_reporting::max_scrub_bytes) std::abort();
  vexo::crash_reporting::release_and_dist(text);
  return 0;
}
