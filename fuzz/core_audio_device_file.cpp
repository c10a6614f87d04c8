// Reads any bytes as the machine's audio device file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsys/core_audio_device_file.h"

// Parses the input in place and ignores the outcome, so malformed bytes still end in a normal
// return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<winsys::audio_device_description> devices;
  std::string error;
  // The view needs the explicit size: the input has no terminating zero and may contain zeros.
  winsys::parse_audio_device_file(std::string_view(reinterpret_cast<const char*>(data), size),
                                  devices, error);
  return 0;
}
