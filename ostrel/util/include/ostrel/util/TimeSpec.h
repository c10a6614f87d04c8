#pragma once
// TimeSpec: the library's one value type for time, both a span (a timeout, a delay, a period)
// and a point in time (seconds since the Unix epoch). TimeSpec::Infinite means no limit to every
// wait and compares greater than every finite value; arithmetic never goes below Zero.
// It is a Serializable of type "TimeSpec" (version 1): binary body i64 seconds then i32
// nanoseconds; XML attributes and JSON members "Seconds" and "Nanoseconds". Values read from a
// form are kept as read. A value is used by one thread at a time; the two constants are
// read-only; StaticInit may be called from any thread.
//
// Deadlines: form them from GetMonotonicTime (deadline = GetMonotonicTime () + span, time left =
// deadline - GetMonotonicTime ()), so that wall-clock steps do not break timeouts. GetCurrentTime
// is the wall clock, for time stamps.

#include <sys/time.h>

#include <string>

#include "ostrel/util/HRTimer.h"
#include "ostrel/util/Heap.h"
#include "ostrel/util/Serializable.h"
#include "ostrel/util/Types.h"

namespace ostrel {
namespace util {

class TimeSpec : public Serializable {
 public:
  OSTREL_UTIL_DECLARE_HEAP(TimeSpec, 64)

  // Never destroyed: workers may still copy them while the process exits.
  static const TimeSpec& Zero;      // (0, 0)
  static const TimeSpec& Infinite;  // (-1, -1)

  i64 seconds = 0;
  i32 nanoseconds = 0;  // 0 <= nanoseconds < 1000000000 in every finite value built here

  TimeSpec() = default;
  // (-1, -1) gives Infinite; otherwise both must be >= 0 (else 87), and whole seconds in the
  // nanoseconds are carried into seconds: (5, 2500000000) is (7, 500000000).
  explicit TimeSpec(i64 seconds, i64 nanoseconds = 0);
  // The same rules for seconds and microseconds: (3, 1500000) is (4, 500000000).
  explicit TimeSpec(const timeval& value);

  // Whole counts; each throws 87 for a negative count.
  static TimeSpec FromHours(i64 hours);
  static TimeSpec FromMinutes(i64 minutes);
  static TimeSpec FromSeconds(i64 seconds);
  static TimeSpec FromMilliseconds(i64 milliseconds);
  static TimeSpec FromMicroseconds(i64 microseconds);
  static TimeSpec FromNanoseconds(i64 nanoseconds);

  // True for the pair (-1, -1).
  bool IsInfinite() const { return seconds == -1 && nanoseconds == -1; }

  // seconds x 1000 + nanoseconds / 1000000; the largest i64 for Infinite.
  i64 ToMilliseconds() const;

  TimeSpec& operator+=(const TimeSpec& other);
  TimeSpec& operator-=(const TimeSpec& other);

  // Registers "TimeSpec" with the serializable registry, once per process. -1 "'%s' is
  // already registered." when another class took the name.
  static void StaticInit();

  std::size_t Size() const override;  // 12
  const char* Type() const override;  // "TimeSpec"
  ui16 Version() const override;      // 1
  void Read(const TextHeader& header, const JSON::Object& object) override;
  void Read(const TextHeader& header, const pugi::xml_node& node) override;
  void Read(const BinHeader& header, Serializer& serializer) override;
  void Write(JSON::Object& object) const override;
  void Write(pugi::xml_node& node) const override;
  void Write(Serializer& serializer) const override;
};

bool operator==(const TimeSpec& a, const TimeSpec& b);
bool operator!=(const TimeSpec& a, const TimeSpec& b);
// Infinite is greater than every finite value and not less than itself.
bool operator<(const TimeSpec& a, const TimeSpec& b);
bool operator>(const TimeSpec& a, const TimeSpec& b);
// Infinite when either side is Infinite.
TimeSpec operator+(const TimeSpec& a, const TimeSpec& b);
// Zero when b is not less than a (Infinite - Infinite too); Infinite - finite is Infinite.
TimeSpec operator-(const TimeSpec& a, const TimeSpec& b);

// The wall clock now, as seconds since the Unix epoch, to the millisecond. For time stamps.
TimeSpec GetCurrentTime();
// A clock that only moves forward, from an unspecified start, to the nanosecond. For deadlines.
TimeSpec GetMonotonicTime();
// Blocks the calling thread for the span (to the millisecond); 87 for Infinite.
void Sleep(const TimeSpec& timeSpec);
// The value's seconds as a point in local time, formatted with strftime; "" when the text does
// not fit in 100 bytes or the time cannot be converted (negative seconds, Infinite among them).
// 87 for a null format.
std::string FormatTimeSpec(const TimeSpec& timeSpec, const char* format);

}  // namespace util
}  // namespace ostrel
