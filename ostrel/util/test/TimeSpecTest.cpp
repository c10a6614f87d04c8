/*
 * Checks the TimeSpec value type through construction, arithmetic, serialized forms, free-store
 * use and formatting, and then the clocks and sleep that work with it. Most inputs sit in tables
 * whose results go through ExpectValue, ExpectInvalidParameter or the type's own operators; Raw
 * supplies pairs that the two-argument constructor would change or refuse. The pair -1, -1 means
 * no limit, and results too large for the seconds field are expected to turn into it. Formatting
 * and wall-clock results are compared with the system's date command, using its GNU option -d.
 * ScopedTimeZone changes the environment of the whole process, so no other thread may read or
 * change the environment meanwhile.
 */
#include "ostrel/util/TimeSpec.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "FormTestUtil.h"
#include "RunCommand.h"
#include "TestStream.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/JSON.h"

namespace ostrel {
namespace util {
namespace {

using test::RunCommand;
using test::TestStream;
using test::ThrownMessage;

// The largest value the seconds field holds; the tables use it to sit exactly on, and one step
// past, the point where a result turns into no limit.
constexpr i64 maxI64 = std::numeric_limits<i64>::max();

// Compares the raw fields instead of using TimeSpec's own ==, so a wrong comparison operator
// cannot hide a wrong pair.
void ExpectValue(const TimeSpec& value, i64 seconds, i32 nanoseconds) {
  EXPECT_EQ(value.seconds, seconds);
  EXPECT_EQ(value.nanoseconds, nanoseconds);
}

// Passes when call throws an Exception with code 87. An exception of another type leaves the
// helper and fails the test through googletest itself.
template <typename Call>
void ExpectInvalidParameter(Call call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.errorCode, 87);
  }
}

// A value read unchecked from a form.
TimeSpec Raw(i64 seconds, i32 nanoseconds) {
  // The fields are assigned one by one because the two-argument constructor would carry the
  // nanoseconds or throw.
  TimeSpec value;
  value.seconds = seconds;
  value.nanoseconds = nanoseconds;
  return value;
}

TEST(TimeSpecConstruction, CarriesNanosecondsAndKeepsTheInfinitePair) {
  const struct {
    // The input nanoseconds are 64 bits wide so that a row can exceed the i32 of the stored field:
    // 2500000000 carries 2 seconds into 5 and leaves 500000000, giving 7, 500000000.
    i64 seconds, nanoseconds;
    i64 wantSeconds;
    i32 wantNanoseconds;
  } cases[] = {
      {5, 2500000000, 7, 500000000},
      {0, 999999999, 0, 999999999},
      {0, 1000000000, 1, 0},
      {-1, -1, -1, -1},
      {0, 0, 0, 0},
      {maxI64, 999999999, maxI64, 999999999},
      // Seconds carried past the largest i64: no limit, never a wrapped short span.
      {maxI64, 1000000000, -1, -1},
      {maxI64, maxI64, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << ", " << c.nanoseconds);
    ExpectValue(TimeSpec(c.seconds, c.nanoseconds), c.wantSeconds, c.wantNanoseconds);
  }
  EXPECT_TRUE(TimeSpec(-1, -1).IsInfinite());
  ExpectValue(TimeSpec::Zero, 0, 0);
  ExpectValue(TimeSpec::Infinite, -1, -1);
  // One negative field does not mean no limit, and neither do two that are not exactly -1, -1.
  ExpectInvalidParameter([] { TimeSpec(-1, 0); });
  ExpectInvalidParameter([] { TimeSpec(0, -1); });
  ExpectInvalidParameter([] { TimeSpec(-2, -1); });

  // A timeval counts microseconds: 1500000 carries one second into 3, and the remaining 500000
  // times 1000 gives 500000000 ns. The rules for -1, -1, for overflow and for negative fields are
  // the same as for the pair constructor.
  ExpectValue(TimeSpec(timeval{3, 1500000}), 4, 500000000);
  ExpectValue(TimeSpec(timeval{0, 999999}), 0, 999999000);
  EXPECT_TRUE(TimeSpec(timeval{-1, -1}).IsInfinite());
  EXPECT_TRUE(TimeSpec(timeval{maxI64, 1000000}).IsInfinite());
  ExpectInvalidParameter([] { TimeSpec(timeval{-1, 0}); });
  ExpectInvalidParameter([] { TimeSpec(timeval{0, -1}); });
}

TEST(TimeSpecConstruction, FromCountsAndToMilliseconds) {
  ExpectValue(TimeSpec::FromHours(2), 7200, 0);
  ExpectValue(TimeSpec::FromMinutes(3), 180, 0);
  ExpectValue(TimeSpec::FromSeconds(4), 4, 0);
  ExpectValue(TimeSpec::FromMilliseconds(1500), 1, 500000000);
  ExpectValue(TimeSpec::FromMicroseconds(2000001), 2, 1000);
  ExpectValue(TimeSpec::FromNanoseconds(0), 0, 0);
  ExpectValue(TimeSpec::FromNanoseconds(3000000007), 3, 7);
  // The integer division drops the remainder, so this is the largest whole number of hours whose
  // seconds fit in an i64. One hour more has to become no limit.
  ExpectValue(TimeSpec::FromHours(maxI64 / 3600), maxI64 / 3600 * 3600, 0);
  EXPECT_TRUE(TimeSpec::FromHours(maxI64 / 3600 + 1).IsInfinite());
  EXPECT_TRUE(TimeSpec::FromMinutes(maxI64).IsInfinite());
  ExpectValue(TimeSpec::FromSeconds(maxI64), maxI64, 0);
  // A lone -1 does not stand for no limit here; every one of these factories refuses it.
  ExpectInvalidParameter([] { TimeSpec::FromHours(-1); });
  ExpectInvalidParameter([] { TimeSpec::FromMinutes(-1); });
  ExpectInvalidParameter([] { TimeSpec::FromSeconds(-1); });
  ExpectInvalidParameter([] { TimeSpec::FromMilliseconds(-1); });
  ExpectInvalidParameter([] { TimeSpec::FromMicroseconds(-1); });
  ExpectInvalidParameter([] { TimeSpec::FromNanoseconds(-1); });

  // Conversion truncates: 999999 ns is one short of a millisecond, so it adds nothing to the 2000.
  EXPECT_EQ(TimeSpec(2, 999999).ToMilliseconds(), 2000);
  EXPECT_EQ(TimeSpec(0, 999999999).ToMilliseconds(), 999);
  EXPECT_EQ(TimeSpec::FromMilliseconds(1500).ToMilliseconds(), 1500);
  // The system's infinite wait count is the low 32 bits of Infinite's count.
  EXPECT_EQ(TimeSpec::Infinite.ToMilliseconds(), maxI64);
  // All bits of maxI64 below the sign bit are set, so the narrowing cast leaves 32 ones.
  EXPECT_EQ(static_cast<ui32>(TimeSpec::Infinite.ToMilliseconds()), 0xFFFFFFFFu);
  // 2^32 ms and more keep their value instead of wrapping to a short span.
  EXPECT_EQ(TimeSpec::FromMilliseconds(4294967296).ToMilliseconds(), 4294967296);
  // Multiplying these seconds by 1000 would pass the largest i64 about a hundredfold, so the count
  // stops at the value Infinite also gives.
  EXPECT_EQ(TimeSpec(maxI64 / 10, 0).ToMilliseconds(), maxI64);
  // A timer's due time counts -(ms x 10000) in the system's 100 ns units.
  EXPECT_EQ(TimeSpec::FromMilliseconds(1500).ToMilliseconds() * -10000, -15000000);
}

TEST(TimeSpecArithmetic, SumsDifferencesAndOrder) {
  const TimeSpec inf = TimeSpec::Infinite;
  // Each row holds a + b and a - b. In the first, 600000000 + 700000000 carries a second, giving
  // 4, 300000000; in the second, 1 - 2 borrows one, giving 1, 999999999. A difference below
  // nothing stops at Zero, as 3 - 5 does. No limit less a finite span stays no limit, but less
  // itself is Zero.
  const struct {
    TimeSpec a, b, sum, difference;
  } cases[] = {
      {TimeSpec(1, 600000000), TimeSpec(2, 700000000), TimeSpec(4, 300000000), TimeSpec::Zero},
      {TimeSpec(5, 1), TimeSpec(3, 2), TimeSpec(8, 3), TimeSpec(1, 999999999)},
      {TimeSpec(3, 0), TimeSpec(5, 0), TimeSpec(8, 0), TimeSpec::Zero},
      {TimeSpec(5, 0), TimeSpec(5, 0), TimeSpec(10, 0), TimeSpec::Zero},
      {TimeSpec(0, 999999999), TimeSpec(0, 1), TimeSpec(1, 0), TimeSpec(0, 999999998)},
      {inf, TimeSpec(5, 0), inf, inf},
      {inf, inf, inf, TimeSpec::Zero},
      {TimeSpec(5, 0), inf, inf, TimeSpec::Zero},
      {TimeSpec::Zero, TimeSpec::Zero, TimeSpec::Zero, TimeSpec::Zero},
      // Sums past the largest i64 saturate to no limit: a deadline of now + a huge span.
      {TimeSpec(maxI64, 0), TimeSpec(1, 0), inf, TimeSpec(maxI64 - 1, 0)},
      {TimeSpec(maxI64, 999999999), TimeSpec(0, 1), inf, TimeSpec(maxI64, 999999998)},
      {TimeSpec(maxI64, 0), TimeSpec(maxI64, 0), inf, TimeSpec::Zero},
      {TimeSpec(1000, 5), TimeSpec(maxI64, 0), inf, TimeSpec::Zero},
      {TimeSpec(maxI64 - 1, 500000000), TimeSpec(0, 500000000), TimeSpec(maxI64, 0),
       TimeSpec(maxI64 - 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.seconds << "." << c.a.nanoseconds << " and "
                                    << c.b.seconds << "." << c.b.nanoseconds);
    EXPECT_EQ(c.a + c.b, c.sum);
    EXPECT_EQ(c.a - c.b, c.difference);
    // The compound operators change their left side, so each starts from a fresh copy of a.
    TimeSpec accumulated = c.a;
    accumulated += c.b;
    EXPECT_EQ(accumulated, c.sum);
    accumulated = c.a;
    accumulated -= c.b;
    EXPECT_EQ(accumulated, c.difference);
  }

  // Strictly ascending, so the indexes predict the outcome of each operator for all 36 pairs. inf
  // comes last although its fields are -1, -1; comparing the fields alone would place it before
  // Zero.
  const TimeSpec ordered[] = {TimeSpec::Zero,
                              TimeSpec(0, 1),
                              TimeSpec(0, 999999999),
                              TimeSpec(1, 0),
                              TimeSpec(maxI64, 999999999),
                              inf};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      SCOPED_TRACE(testing::Message() << i << " against " << j);
      EXPECT_EQ(ordered[i] < ordered[j], i < j);
      EXPECT_EQ(ordered[i] > ordered[j], i > j);
      EXPECT_EQ(ordered[i] == ordered[j], i == j);
      EXPECT_EQ(ordered[i] != ordered[j], i != j);
    }
  }
}

TEST(TimeSpecArithmetic, NegativeValuesReadFromAFormFailInTheConstructor) {
  // The operands bypass the constructor's check, and -5 + 1 leaves -4 seconds, which must be
  // refused.
  ExpectInvalidParameter([] { return Raw(-5, 0) + TimeSpec(1, 0); });
  // One second and -2000000000 ns make -1 second in total. That has to throw, unlike 3 - 5 in the
  // table above, which gives Zero.
  ExpectInvalidParameter([] { return Raw(1, -2000000000) - TimeSpec::Zero; });
  // Past the smallest i64 too: refused, never wrapped to a large positive span.
  ExpectInvalidParameter([] { return Raw(std::numeric_limits<i64>::min(), 0) + Raw(-1, 0); });
  // Beyond the largest i64 the other way: no limit, as for a sum.
  EXPECT_TRUE((TimeSpec(maxI64, 0) - Raw(-5, 0)).IsInfinite());
}

TEST(TimeSpecForms, BinaryBodyIsTwelveBytesInTheStreamsByteOrder) {
  const TimeSpec value(7, 500000000);
  // Eight bytes of seconds and four of nanoseconds. GetSize counts 16 more for the header in
  // front, which is why the body is cut out from offset 16 below.
  EXPECT_EQ(value.Size(), 12u);
  EXPECT_STREQ(value.Type(), "TimeSpec");
  EXPECT_EQ(value.Version(), 1);
  EXPECT_EQ(value.GetSize(), 28u);

  // 500000000 is 0x1dcd6500, so its four bytes end the little-endian body as 0065cd1d and the
  // big-endian one as 1dcd6500.
  const struct {
    Endianness endianness;
    const char* body;
  } cases[] = {
      {LittleEndian, "07000000000000000065cd1d"},
      {BigEndian, "00000000000000071dcd6500"},
  };
  for (const auto& c : cases) {
    TestStream stream(c.endianness);
    stream << value;
    ASSERT_EQ(stream.bytes.size(), 28u);
    EXPECT_EQ(test::ToHex(stream.bytes.substr(16)), c.body);
    TimeSpec read;
    stream >> read;
    EXPECT_EQ(read, value);
    EXPECT_EQ(stream.GetUnreadCount(), 0u);
  }

  // Cut short: the serializer's failure, never a half-read value passed as whole.
  TestStream truncated(LittleEndian);
  truncated << value;
  // 24 of the 28 bytes keep the header and the whole seconds field and lose the nanoseconds, so
  // the read fails after part of the value has already arrived.
  truncated.bytes.resize(24);
  TimeSpec read;
  EXPECT_THROW(truncated >> read, Exception);
}

TEST(TimeSpecForms, TextFormsAndTheRegistry) {
  // Registration comes before the reads into a Serializable pointer below, which have only the
  // type name in the form to tell them what to create.
  TimeSpec::StaticInit();
  TimeSpec::StaticInit();  // a second call does nothing
  EXPECT_TRUE(Serializable::IsType("TimeSpec"));

  // A wall-clock value, which must survive the JSON text exactly.
  const TimeSpec value(1734567890, 123456789);

  pugi::xml_document document;
  pugi::xml_node element = document.append_child("Time");
  element << value;
  EXPECT_STREQ(element.attribute("Seconds").value(), "1734567890");
  EXPECT_STREQ(element.attribute("Nanoseconds").value(), "123456789");
  // Reading into a base pointer instead of a TimeSpec lets the form choose the class, hence the
  // dynamic_cast before comparing.
  Serializable::SharedPtr fromXML;
  element >> fromXML;
  ASSERT_TRUE(fromXML);
  EXPECT_EQ(*dynamic_cast<TimeSpec*>(fromXML.Get()), value);

  // Missing attributes read as 0; values are kept as read.
  pugi::xml_node bare = document.append_child("Bare");
  bare.append_attribute("Type").set_value("TimeSpec");
  bare.append_attribute("Nanoseconds").set_value("-7");
  // Starting from 3, 3 shows that the missing Seconds attribute overwrites the field with 0
  // instead of leaving it alone. The -7 is kept, so a value that was read can break the rules the
  // constructor enforces.
  TimeSpec fromBare(3, 3);
  bare >> fromBare;
  ExpectValue(fromBare, 0, -7);

  JSON::Object json;
  json << value;
  const std::string text = JSON::FormatValue(json, 0, 0);
  // The digits must appear in full. Printed with six significant digits, a stream's default for
  // floating point, the number would read 1.73457e+09 and lose its end.
  EXPECT_NE(text.find("1734567890"), std::string::npos) << text;
  const JSON::Value::SharedPtr parsed = JSON::ParseValue(text);
  ASSERT_TRUE(parsed);
  Serializable::SharedPtr fromJSON;
  *dynamic_cast<JSON::Object*>(parsed.Get()) >> fromJSON;
  ASSERT_TRUE(fromJSON);
  EXPECT_EQ(*dynamic_cast<TimeSpec*>(fromJSON.Get()), value);

  // The reference reader sees the same members.
  EXPECT_EQ(test::RunPython("import json,sys; d=json.load(open(sys.argv[1])); "
                            "print(d[\"Seconds\"], d[\"Nanoseconds\"])",
                            text),
            "1734567890 123456789\n");

  // A string of digits is not converted to a number; the read throws and names the kind it found.
  JSON::Object wrongKind;
  wrongKind.Add("Seconds", std::string("7"));
  wrongKind.Add("Nanoseconds", 0);
  TimeSpec target;
  EXPECT_EQ(ThrownMessage([&] { target.Read(Serializable::TextHeader(), wrongKind); }),
            "Value type String is not Number.");
}

TEST(TimeSpecMemory, FreeStoreValuesComeFromTheirHeap) {
  EXPECT_STREQ(TimeSpec::HeapName, "TimeSpec");
  TimeSpec* const created = new TimeSpec(1, 2);
  EXPECT_TRUE(Heap<TimeSpec>::Instance().IsValidPtr(created));
  // The temporary takes over the raw pointer and dies at the end of this statement, so created
  // must not be used afterwards.
  RefCounted::SharedPtr<TimeSpec>{created};  // the last shared reference returns it
  // A class with its own operator new hides the global forms, so the nothrow form needs its own
  // check that it draws from the same heap.
  TimeSpec* const noThrow = new (std::nothrow) TimeSpec(3, 4);
  ASSERT_NE(noThrow, nullptr);
  EXPECT_TRUE(Heap<TimeSpec>::Instance().IsValidPtr(noThrow));
  delete noThrow;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv runs, because the text getenv points to may change or vanish with the
    // variable.
    if (old != nullptr) saved = old;
    // Kept apart from saved because an unset TZ and an empty TZ are different states, and saved is
    // empty for both.
    hadOld = old != nullptr;
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed variable; the destructor does the same after
    // restoring it.
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved;
  bool hadOld = false;
};

TEST(FormatTimeSpec, MatchesDateInUTCAndAnotherZone) {
  const char* const formats[] = {"%a %b %d %Y ", "%X ", "%c", "%Y-%m-%d %H:%M:%S %j %U"};
  const i64 times[] = {0, 1, 951782400 /* 2000-02-29 */, 1734567890, 4102444800 /* 2100 */};
  // A fixed offset needs no zone files: nine hours east of UTC.
  for (const char* zone : {"UTC", "XST-9"}) {
    // In a POSIX zone string the offset counts westward, so XST-9 lies east of UTC and time 0
    // formats as 09:00 there.
    ScopedTimeZone timeZone(zone);
    for (const char* format : formats) {
      for (const i64 seconds : times) {
        SCOPED_TRACE(testing::Message() << zone << " " << format << " " << seconds);
        const test::CommandResult date =
            RunCommand(std::string("TZ=") + zone + " LC_ALL=C date -d @" + std::to_string(seconds) +
                       " +'" + format + "'");
        ASSERT_EQ(date.status, 0);
        ASSERT_FALSE(date.out.empty());
        // The nanoseconds are one short of the next second and must not round it up. The last byte
        // of date's output is its newline, which is cut off.
        EXPECT_EQ(FormatTimeSpec(TimeSpec(seconds, 999999999), format),
                  date.out.substr(0, date.out.size() - 1));
      }
    }
  }
}

TEST(FormatTimeSpec, LimitsAndRefusals) {
  ScopedTimeZone timeZone("UTC");
  // 100 bytes are allowed, the terminating zero among them.
  const std::string fits(99, 'x');
  const std::string tooLong(100, 'x');
  EXPECT_EQ(FormatTimeSpec(TimeSpec::Zero, fits.c_str()), fits);
  EXPECT_EQ(FormatTimeSpec(TimeSpec::Zero, tooLong.c_str()), "");
  // The limit applies to the expanded text, not to the format: each %Y takes two characters and
  // produces four.
  EXPECT_EQ(FormatTimeSpec(TimeSpec::Zero, "%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y"),
            "");
  // An empty format gives the same result as a refusal, so a caller cannot tell the two apart from
  // the text.
  EXPECT_EQ(FormatTimeSpec(TimeSpec::Zero, ""), "");
  EXPECT_EQ(FormatTimeSpec(TimeSpec::Infinite, "%Y"), "");
  // One day before 1970 is a real calendar date, yet negative seconds give an empty text.
  EXPECT_EQ(FormatTimeSpec(Raw(-86400, 0), "%Y"), "");
  // maxI64 seconds reach about 292 billion years ahead, more than the int year of a struct tm can
  // hold.
  EXPECT_EQ(FormatTimeSpec(Raw(maxI64, 0), "%Y"), "");
  ExpectInvalidParameter([] { FormatTimeSpec(TimeSpec::Zero, nullptr); });
}

TEST(Clocks, WallClockMonotonicClockSleepAndTicks) {
  const TimeSpec now = GetCurrentTime();
  EXPECT_EQ(now.nanoseconds % 1000000, 0);  // millisecond resolution
  const test::CommandResult date = RunCommand("date +%s");
  ASSERT_EQ(date.status, 0);
  const i64 dateSeconds = std::stoll(date.out);
  // now was taken before date ran, so it cannot be later unless the clock is set back. The 60
  // seconds below only allow for a slow process start.
  EXPECT_LE(now.seconds, dateSeconds);
  EXPECT_GE(now.seconds + 60, dateSeconds);

  const TimeSpec before = GetMonotonicTime();
  // Both start readings come before the first Sleep and both end readings after the second, so
  // each interval contains the full 20 ms.
  const ui64 clickBefore = HRTimer::Click();
  Sleep(TimeSpec::FromMilliseconds(20));
  Sleep(TimeSpec::Zero);
  const ui64 clickAfter = HRTimer::Click();
  const TimeSpec slept = GetMonotonicTime() - before;
  EXPECT_GE(slept.ToMilliseconds(), 20);
  EXPECT_EQ(HRTimer::GetFrequency(), 1000000000u);
  // At 1000000000 clicks per second, 20 ms are 20000000 clicks.
  EXPECT_GE(clickAfter - clickBefore, 20000000u);

  // A sleep without limit is refused instead of never returning.
  ExpectInvalidParameter([] { Sleep(TimeSpec::Infinite); });
}

}  // namespace
}  // namespace util
}  // namespace ostrel
