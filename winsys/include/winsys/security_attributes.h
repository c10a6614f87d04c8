#pragma once
// What a caller asks of the security of an object it creates. Windows describes it with a
// security descriptor; here it is the permission bits the new object gets, whatever the umask.
// A plain value.

#include <cstdint>

namespace winsys {

struct security_attributes {
  std::uint32_t mode = 0700;  // owner only unless the caller opens it up
};

}  // namespace winsys
