// zlib streams from outside with a cap on the output: the first two bytes give the cap (0 to
// 65535), the rest is the stream. Every input must end in at most cap bytes or an Exception.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel/util/Buffer.h"
#include "ostrel/util/DefaultAllocator.h"
#include "ostrel/util/Exception.h"

using namespace ostrel::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const TenantReadBuffer stream(HostEndian, data + 2, size - 2);
  try {
    const Buffer inflated = stream.Inflate(&DefaultAllocator::Instance(), cap);
    if (inflated.GetUnreadCount() > cap) std::abort();
  } catch (const Exception&) {
  }
  return 0;
}
