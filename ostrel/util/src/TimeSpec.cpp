#include "ostrel/util/TimeSpec.h"

#include <time.h>

#include <pugixml.hpp>

#include <cerrno>
#include <limits>

#include "LocalTime.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {
namespace {

constexpr i64 nanosecondsPerSecond = 1000000000;

void CheckNotNegative(i64 count) {
  if (count < 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

void SetInfinite(TimeSpec& value) {
  value.seconds = -1;
  value.nanoseconds = -1;
}

// The constructors' rules for whole seconds and a fraction counted in unitsPerSecond. Seconds
// carried past the largest i64 give Infinite: a span beyond every clock must read as no limit,
// never wrap to a short (or negative) one.
void Assign(TimeSpec& value, i64 seconds, i64 fraction, i64 unitsPerSecond) {
  if (seconds == -1 && fraction == -1) return SetInfinite(value);
  if (seconds < 0 || fraction < 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  if (__builtin_add_overflow(seconds, fraction / unitsPerSecond, &value.seconds)) {
    return SetInfinite(value);
  }
  value.nanoseconds =
      static_cast<i32>(fraction % unitsPerSecond * (nanosecondsPerSecond / unitsPerSecond));
}

// count x secondsPerUnit seconds; Infinite past the largest i64, as above.
TimeSpec FromWholeUnits(i64 count, i64 secondsPerUnit) {
  CheckNotNegative(count);
  i64 seconds;
  if (__builtin_mul_overflow(count, secondsPerUnit, &seconds)) return TimeSpec::Infinite;
  return TimeSpec(seconds, 0);
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(TimeSpec)

const TimeSpec& TimeSpec::Zero = *new TimeSpec(0, 0);
const TimeSpec& TimeSpec::Infinite = *new TimeSpec(-1, -1);

TimeSpec::TimeSpec(i64 seconds_, i64 nanoseconds_) {
  Assign(*this, seconds_, nanoseconds_, nanosecondsPerSecond);
}

TimeSpec::TimeSpec(const timeval& value) { Assign(*this, value.tv_sec, value.tv_usec, 1000000); }

TimeSpec TimeSpec::FromHours(i64 hours) { return FromWholeUnits(hours, 3600); }

TimeSpec TimeSpec::FromMinutes(i64 minutes) { return FromWholeUnits(minutes, 60); }

TimeSpec TimeSpec::FromSeconds(i64 seconds) {
  CheckNotNegative(seconds);
  return TimeSpec(seconds, 0);
}

TimeSpec TimeSpec::FromMilliseconds(i64 milliseconds) {
  CheckNotNegative(milliseconds);
  return TimeSpec(milliseconds / 1000, milliseconds % 1000 * 1000000);
}

TimeSpec TimeSpec::FromMicroseconds(i64 microseconds) {
  CheckNotNegative(microseconds);
  return TimeSpec(microseconds / 1000000, microseconds % 1000000 * 1000);
}

TimeSpec TimeSpec::FromNanoseconds(i64 nanoseconds) {
  CheckNotNegative(nanoseconds);
  return TimeSpec(0, nanoseconds);
}

i64 TimeSpec::ToMilliseconds() const {
  if (IsInfinite()) return std::numeric_limits<i64>::max();
  // Saturates, so that an enormous span reads as a very long wait, never as a short one.
  i64 milliseconds;
  if (__builtin_mul_overflow(seconds, i64{1000}, &milliseconds) ||
      __builtin_add_overflow(milliseconds, nanoseconds / 1000000, &milliseconds)) {
    return seconds < 0 ? std::numeric_limits<i64>::min() : std::numeric_limits<i64>::max();
  }
  return milliseconds;
}

void TimeSpec::StaticInit() { RegisterType<TimeSpec>("TimeSpec"); }

std::size_t TimeSpec::Size() const { return sizeof(i64) + sizeof(i32); }

const char* TimeSpec::Type() const { return "TimeSpec"; }

ui16 TimeSpec::Version() const { return 1; }

void TimeSpec::Read(const TextHeader&, const JSON::Object& object) {
  seconds = GetMember<JSON::Number>(object, "Seconds")->To<i64>();
  nanoseconds = GetMember<JSON::Number>(object, "Nanoseconds")->To<i32>();
}

void TimeSpec::Read(const TextHeader&, const pugi::xml_node& node) {
  seconds = stringToi64(node.attribute("Seconds").value(), nullptr, 10);
  nanoseconds = stringToi32(node.attribute("Nanoseconds").value(), nullptr, 10);
}

void TimeSpec::Read(const BinHeader&, Serializer& serializer) {
  serializer >> seconds >> nanoseconds;
}

void TimeSpec::Write(JSON::Object& object) const {
  object.Add("Seconds", seconds);
  object.Add("Nanoseconds", nanoseconds);
}

void TimeSpec::Write(pugi::xml_node& node) const {
  node.append_attribute("Seconds").set_value(i64Tostring(seconds).c_str());
  node.append_attribute("Nanoseconds").set_value(i32Tostring(nanoseconds).c_str());
}

void TimeSpec::Write(Serializer& serializer) const { serializer << seconds << nanoseconds; }

TimeSpec& TimeSpec::operator+=(const TimeSpec& other) { return *this = *this + other; }

TimeSpec& TimeSpec::operator-=(const TimeSpec& other) { return *this = *this - other; }

bool operator==(const TimeSpec& a, const TimeSpec& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

bool operator!=(const TimeSpec& a, const TimeSpec& b) { return !(a == b); }

bool operator<(const TimeSpec& a, const TimeSpec& b) {
  if (a.IsInfinite()) return false;
  if (b.IsInfinite()) return true;
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

bool operator>(const TimeSpec& a, const TimeSpec& b) { return b < a; }

TimeSpec operator+(const TimeSpec& a, const TimeSpec& b) {
  if (a.IsInfinite() || b.IsInfinite()) return TimeSpec::Infinite;
  // A deadline far beyond every clock (now + a huge span) saturates to no limit. Only values
  // read unchecked from a form can overflow downwards: negative, refused as the constructor does.
  i64 seconds;
  if (__builtin_add_overflow(a.seconds, b.seconds, &seconds)) {
    CheckNotNegative(a.seconds);
    return TimeSpec::Infinite;
  }
  // The constructor carries whole seconds out of the nanoseconds (saturating too).
  return TimeSpec(seconds, static_cast<i64>(a.nanoseconds) + b.nanoseconds);
}

TimeSpec operator-(const TimeSpec& a, const TimeSpec& b) {
  if (!a.IsInfinite() && a < b) return TimeSpec::Zero;
  if (a.IsInfinite()) return b.IsInfinite() ? TimeSpec::Zero : TimeSpec::Infinite;
  i64 difference = static_cast<i64>(a.nanoseconds) - b.nanoseconds;
  i64 borrow = 0;
  if (difference < 0) {
    difference += nanosecondsPerSecond;
    borrow = 1;
  }
  // a >= b, so only a negative b read unchecked from a form can take this beyond the range.
  i64 seconds;
  if (__builtin_sub_overflow(a.seconds, b.seconds, &seconds)) return TimeSpec::Infinite;
  return TimeSpec(seconds - borrow, difference);
}

TimeSpec GetCurrentTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return TimeSpec(now.tv_sec, now.tv_nsec / 1000000 * 1000000);
}

TimeSpec GetMonotonicTime() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return TimeSpec(now.tv_sec, now.tv_nsec);
}

void Sleep(const TimeSpec& timeSpec) {
  if (timeSpec.IsInfinite()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  const i64 milliseconds = timeSpec.ToMilliseconds();
  if (milliseconds <= 0) return;
  // The whole span, in one 64-bit request: no 32-bit wrap of long sleeps. nanosleep measures
  // on the monotonic clock; a signal only interrupts it, so sleep on for what is left.
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000 * 1000000)};
  timespec remaining;
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

namespace detail {

std::optional<tm> ToLocalTime(const TimeSpec& timeSpec) {
  // The system's local-time conversion refuses times before the epoch.
  if (timeSpec.seconds < 0) return std::nullopt;
  const time_t seconds = static_cast<time_t>(timeSpec.seconds);
  tm local;
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  return local;
}

std::string FormatLocalTime(const tm& local, const char* format) {
  // strftime gives 0 when the text does not fit in the 100 bytes allowed: the result is "".
  char buffer[101] = {};
  const std::size_t length = strftime(buffer, 100, format, &local);
  return std::string(buffer, length);
}

}  // namespace detail

std::string FormatTimeSpec(const TimeSpec& timeSpec, const char* format) {
  if (format == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  const std::optional<tm> local = detail::ToLocalTime(timeSpec);
  return local ? detail::FormatLocalTime(*local, format) : std::string();
}

}  // namespace util
}  // namespace ostrel
