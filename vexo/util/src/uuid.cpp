/*
 * Makes a dashed UUID from random bytes, overwriting only the six bits that mark version and
 * variant.
 */
#include "vexo/util/uuid.h"

#include "ostrel/util/GUID.h"

namespace vexo::util {

std::string random_uuid() {
  ostrel::util::GUID id = ostrel::util::GUID::FromRandom();
  // For example, 0xA7 becomes 0x47.
  id.data[6] = static_cast<ostrel::util::ui8>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<ostrel::util::ui8>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id.ToDashedString();
}

}  // namespace vexo::util
