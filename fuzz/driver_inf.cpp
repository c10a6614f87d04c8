// Reads any bytes as a driver package's setup information: an accepted text names a class and
// a class GUID of the fixed form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "winsys/errors.h"
#include "winsys/inf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  winsys::inf_summary summary;
  if (winsys::parse_inf(text, summary) != winsys::ERROR_SUCCESS) return 0;
  if (summary.class_name.empty() || summary.class_guid.size() != 38) std::abort();
  return 0;
}
