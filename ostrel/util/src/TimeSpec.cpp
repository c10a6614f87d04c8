#include "ostrel/util/TimeSpec.h"

#include <time.h>

#include <pugixml.hpp>

#include <cerrno>
#include <limits>

#include "JSONMember.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/StringUtils.h"

namespace ostrel {
namespace util {
namespace {

constexpr i64 nanosecondsPerSecond = 1000000000;

void CheckNotNegative(i64 count) {
  if (count < 0) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(TimeSpec)

const TimeSpec& TimeSpec::Zero = *new TimeSpec(0, 0);
const TimeSpec& TimeSpec::Infinite = *new TimeSpec(-1, -1);

TimeSpec::TimeSpec(i64 seconds_, i64 nanoseconds_) {
  if (seconds_ == -1 && nanoseconds_ == -1) {
    seconds = -1;
    nanoseconds = -1;
    return;
  }
  if (seconds_ < 0 || nanoseconds_ < 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  seconds = seconds_ + nanoseconds_ / nanosecondsPerSecond;
  nanoseconds = static_cast<i32>(nanoseconds_ % nanosecondsPerSecond);
}

TimeSpec::TimeSpec(const timeval& value) {
  if (value.tv_sec == -1 && value.tv_usec == -1) {
    seconds = -1;
    nanoseconds = -1;
    return;
  }
  if (value.tv_sec < 0 || value.tv_usec < 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  seconds = static_cast<i64>(value.tv_sec) + value.tv_usec / 1000000;
  nanoseconds = static_cast<i32>(value.tv_usec % 1000000) * 1000;
}

TimeSpec TimeSpec::FromHours(i64 hours) {
  CheckNotNegative(hours);
  return TimeSpec(hours * 3600, 0);
}

TimeSpec TimeSpec::FromMinutes(i64 minutes) {
  CheckNotNegative(minutes);
  return TimeSpec(minutes * 60, 0);
}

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
  // The constructor carries whole seconds out of the nanoseconds.
  return TimeSpec(a.seconds + b.seconds, static_cast<i64>(a.nanoseconds) + b.nanoseconds);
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
  return TimeSpec(a.seconds - b.seconds - borrow, difference);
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

std::string FormatTimeSpec(const TimeSpec& timeSpec, const char* format) {
  if (format == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  // The system's local-time conversion refuses times before the epoch.
  if (timeSpec.seconds < 0) return std::string();
  const time_t seconds = static_cast<time_t>(timeSpec.seconds);
  tm local;
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  // strftime gives 0 when the text does not fit in the 100 bytes allowed: the result is "".
  char buffer[101] = {};
  const std::size_t length = strftime(buffer, 100, format, &local);
  return std::string(buffer, length);
}

}  // namespace util
}  // namespace ostrel
