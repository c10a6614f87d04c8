#pragma once
// Wall-clock times in the report protocol's text form. Any thread may call.

#include <cstdint>
#include <string>

namespace crashkit {

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:00:00.250Z".
std::string rfc3339(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace crashkit
