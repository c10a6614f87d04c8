// Data source names come from settings: any text must parse or be refused cleanly, and what
// parses must name itself again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crashkit/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<crashkit::dsn> parsed = crashkit::dsn::parse(text);
  if (!parsed) return 0;
  const std::optional<crashkit::dsn> again = crashkit::dsn::parse(parsed->to_string());
  if (!again || *again != *parsed) std::abort();
  // Nothing that could break a request line or header may come through.
  for (char c : parsed->envelope_url() + parsed->auth_header("crashkit/1.0.0")) {
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
  return 0;
}
