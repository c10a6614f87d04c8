// The crash handler reads the memory a crashed process left behind: any bytes must be read or
// refused cleanly, and a crash report must be made from whatever was read.
#include <cstddef>
#include <cstdint>

#include "crashkit/crash_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<crashkit::crash_state::snapshot> state =
      crashkit::crash_state::read(data, size);
  if (state) crashkit::to_json(crashkit::crash_state::crash_event(*state));
  return 0;
}
