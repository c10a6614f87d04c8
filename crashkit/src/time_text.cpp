#include "time_text.h"

#include <cstdio>
#include <ctime>

namespace crashkit {

std::string rfc3339(std::int64_t seconds, std::int64_t nanoseconds) {
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc = {};
  if (gmtime_r(&whole, &utc) == nullptr) utc = std::tm{};
  const long millis = nanoseconds >= 0 && nanoseconds < 1000000000 ? nanoseconds / 1000000 : 0;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

}  // namespace crashkit
