#pragma once
// The two steps of FormatTimeSpec, apart, so that a caller formatting several pieces of one time
// converts it to local time once. Private to the library's sources; any thread may call them.

#include <time.h>

#include <optional>
#include <string>

#include "ostrel/util/TimeSpec.h"

namespace ostrel {
namespace util {
namespace detail {

// The value's seconds as local calendar time; none when the system cannot convert them
// (negative seconds, Infinite among them).
std::optional<tm> ToLocalTime(const TimeSpec& timeSpec);
// strftime of the time with a format that is not null; "" when the text does not fit in 100
// bytes.
std::string FormatLocalTime(const tm& local, const char* format);

}  // namespace detail
}  // namespace util
}  // namespace ostrel
