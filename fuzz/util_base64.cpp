// Base64 text from outside (the text forms' contents): any text must decode or be refused with
// an Exception; what decodes fits the length announced and encodes to text that decodes to the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ostrel/util/Base64.h"
#include "ostrel/util/Buffer.h"
#include "ostrel/util/Exception.h"

using namespace ostrel::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t length;
  try {
    length = Base64::GetDecodedLength(text, size);
  } catch (const Exception&) {
    return 0;
  }
  if (length == 0) {
    if (Base64::Decode(text, size).GetUnreadCount() != 0) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> bytes(length);
  if (Base64::Decode(text, size, bytes.data(), bytes.size()) != length) std::abort();
  const Buffer again = Base64::Encode(bytes.data(), bytes.size(), 64, 0);
  const Buffer back =
      Base64::Decode(reinterpret_cast<const char*>(again.data + again.readOffset),
                     again.GetUnreadCount());
  if (back.GetUnreadCount() != length ||
      std::memcmp(back.data + back.readOffset, bytes.data(), length) != 0) {
    std::abort();
  }
  return 0;
}
