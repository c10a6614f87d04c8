/*
 * Checks how RunLoop::Stats adds up finished jobs and how the totals and the three job records
 * pass through the binary, XML and JSON forms. Rich() supplies the reference value; a test writes
 * it, examines the output against literal bytes or through Python, reads it back and compares with
 * ExpectSame. The binary and XML forms carry the last, shortest and longest job as nested records
 * with a type of their own. The JSON form leaves them out, so reading it keeps the records the
 * target already had.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "FormTestUtil.h"
#include "RunLoopTestUtil.h"
#include "TestStream.h"
#include "ostrel/util/JSON.h"
#include "ostrel/util/RunLoop.h"

namespace ostrel {
namespace util {
namespace {

using Stats = RunLoop::Stats;
using StatsJob = RunLoop::Stats::Job;
using test::FromHex;
using test::TestStream;
using test::ThrownMessage;
using test::ToHex;

// The largest tick value; a start close to it with a small end stands for a counter that wrapped.
constexpr ui64 MAX = std::numeric_limits<ui64>::max();

// A job with the given id and disposition.
test::JobPtr Finished(const std::string& id, RunLoop::Job::Disposition disposition) {
  // Execute stays empty because the job is never run: its disposition is set by hand below.
  struct Job : RunLoop::Job {
    explicit Job(const std::string& id_) : RunLoop::Job(id_) {}
    void Execute(const std::atomic<bool>&) override {}
  };
  test::JobPtr job(new Job(id));
  const std::atomic<bool> done{false};
  // Unknown matches none of these branches, so such a job is returned as it was constructed.
  if (disposition == RunLoop::Job::Succeeded) job->Succeed(done);
  if (disposition == RunLoop::Job::Cancelled) job->Cancel();
  if (disposition == RunLoop::Job::Failed) job->Fail(Exception(-1, "f", {}));
  return job;
}

// The total is passed in and not computed from start and end, since a wrapped pair does not follow
// the plain difference.
void ExpectRecord(const StatsJob& record, const std::string& id, ui64 start, ui64 end,
                  ui64 total) {
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.startTime, start);
  EXPECT_EQ(record.endTime, end);
  EXPECT_EQ(record.totalTime, total);
}

void ExpectSame(const Stats& actual, const Stats& expected, bool withRecords = true) {
  EXPECT_EQ(actual.id, expected.id);
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.totalJobs, expected.totalJobs);
  EXPECT_EQ(actual.totalJobTime, expected.totalJobTime);
  if (!withRecords) return;
  for (const auto& pair : {std::make_pair(&actual.lastJob, &expected.lastJob),
                           std::make_pair(&actual.minJob, &expected.minJob),
                           std::make_pair(&actual.maxJob, &expected.maxJob)}) {
    ExpectRecord(*pair.first, pair.second->id, pair.second->startTime, pair.second->endTime,
                 pair.second->totalTime);
  }
}

// Statistics with every field set, a name that needs encoding and numbers beyond 32 bits.
Stats Rich() {
  Stats stats("0123456789abcdef0123456789abcdef", "router <1> 100%/\xc3\xa9");
  stats.Update(*Finished("a", RunLoop::Job::Succeeded), 10, 30);
  stats.Update(*Finished("b", RunLoop::Job::Succeeded), 40, 41);
  // The end lies below the start, so the elapsed time is (MAX - start) + end = 5 + 2^40. With 20
  // ticks for "a" and 1 for "b", the total is 21 + 2^40 + 5; "b" is the shortest job, and "c" is
  // both the last and the longest.
  stats.Update(*Finished("c", RunLoop::Job::Succeeded), MAX - 5, 1ull << 40);
  return stats;
}

TEST(RunLoopStats, OnlySucceededJobsAreCounted) {
  Stats stats("id", "name");
  for (const auto disposition :
       {RunLoop::Job::Unknown, RunLoop::Job::Cancelled, RunLoop::Job::Failed}) {
    stats.Update(*Finished("x", disposition), 1, 100);
  }
  // Jobs that did not succeed leave no trace, not even in lastJob.
  ExpectSame(stats, Stats("id", "name"));

  stats.Update(*Finished("first", RunLoop::Job::Succeeded), 5, 15);
  EXPECT_EQ(stats.totalJobs, 1u);
  EXPECT_EQ(stats.totalJobTime, 10u);
  ExpectRecord(stats.lastJob, "first", 5, 15, 10);
  // The first counted job has to fill the minimum as well: compared with the total of 0 in a fresh
  // record, its 10 ticks would never be the smaller value.
  ExpectRecord(stats.minJob, "first", 5, 15, 10);
  ExpectRecord(stats.maxJob, "first", 5, 15, 10);
}

TEST(RunLoopStats, RecordsFollowTheElapsedTicks) {
  Stats stats("id", "name");
  // The columns min and max name the job expected to hold each record after that step, which also
  // shows when a record must stay put.
  const struct {
    const char* id;
    ui64 start, end, elapsed;
    const char* min;
    const char* max;
  } steps[] = {
      {"a", 100, 110, 10, "a", "a"},
      {"same as min", 200, 210, 10, "a", "a"},  // a tie keeps the earlier record
      {"zero", 7, 7, 0, "zero", "a"},
      {"long", 0, 1000, 1000, "zero", "long"},
      {"wrapped", MAX - 9, 20, 29, "zero", "long"},  // (largest - start) + end
      {"same as max", 5, 1005, 1000, "zero", "long"},
  };
  // Runs through 10, 20, 20, 1020, 1049 and 2049; the wrapped step adds (MAX - (MAX - 9)) + 20 =
  // 29.
  ui64 total = 0;
  std::size_t count = 0;
  for (const auto& step : steps) {
    stats.Update(*Finished(step.id, RunLoop::Job::Succeeded), step.start, step.end);
    total += step.elapsed;
    EXPECT_EQ(stats.totalJobs, ++count) << step.id;
    EXPECT_EQ(stats.totalJobTime, total) << step.id;
    ExpectRecord(stats.lastJob, step.id, step.start, step.end, step.elapsed);
    EXPECT_EQ(stats.minJob.id, step.min) << step.id;
    EXPECT_EQ(stats.maxJob.id, step.max) << step.id;
  }

  // Clears the totals and records but keeps the id and name, as the comparison with a new object
  // shows.
  stats.Reset();
  ExpectSame(stats, Stats("id", "name"));
}

TEST(RunLoopStatsBinaryForm, FreshStatisticsLayout) {
  TestStream stream;
  stream << Stats("ab", "c");
  // A fresh record is written whole, with its own type name. The 48 zero digits are 24 bytes, the
  // space of its three 64-bit tick values.
  const std::string job = "53524146" "27" + ToHex("RunLoop::Stats::Job") + "0100" "33" "01" +
                          std::string(48, '0');
  const std::string body = "0561620363" "01" "0000000000000000" + job + job + job;
  EXPECT_EQ(ToHex(stream.bytes),
            "53524146" "1d" + ToHex("RunLoop::Stats") + "0100" "aa02" + body);
  // Size() covers the body without the outer header: 340 hex digits, two to a byte, make 170
  // bytes.
  EXPECT_EQ(Stats("ab", "c").Size(), body.size() / 2);
}

TEST(RunLoopStatsBinaryForm, RoundTripInBothByteOrders) {
  for (const Endianness endianness : {LittleEndian, BigEndian}) {
    TestStream stream(endianness);
    stream << Rich();
    // GetSize() matches the complete stream including the header, unlike Size(), which the layout
    // test compares with the body alone.
    EXPECT_EQ(stream.bytes.size(), Rich().GetSize());
    Stats read;
    stream >> read;
    ExpectSame(read, Rich());
    EXPECT_EQ(stream.GetUnreadCount(), 0u);
  }
}

TEST(RunLoopStatsBinaryForm, NestedRecordOfAnotherTypeIsRefused) {
  TestStream written;
  written << Rich();
  const std::string type = "RunLoop::Stats::Job";
  // The outer type name is shorter and cannot match, so this finds the first nested record, which
  // is lastJob.
  const std::size_t at = written.bytes.find(type);
  ASSERT_NE(at, std::string::npos);
  std::string bytes = written.bytes;
  // Replacing one letter keeps the length, so the stream still parses up to the comparison of the
  // type names.
  bytes[at + type.size() - 1] = 'X';
  TestStream stream(LittleEndian, bytes);
  Stats read;
  EXPECT_EQ(ThrownMessage([&] { stream >> read; }),
            "Corrupt serializable header. Got RunLoop::Stats::JoX, expecting "
            "RunLoop::Stats::Job.");
}

TEST(RunLoopStatsXMLForm, AsPythonReadsIt) {
  pugi::xml_document document;
  pugi::xml_node element = document.append_child("Stats");
  element << Rich();
  const std::string text = test::XMLText(document);
  // Python prints one line for the element and one for each record in document order. The decoded
  // name is printed as hex, so the result does not depend on the output encoding.
  EXPECT_EQ(test::RunPython(
                "import sys, urllib.parse, xml.etree.ElementTree as E\n"
                "e = E.parse(sys.argv[1]).getroot()\n"
                "print(\" \".join(e.attrib), e.get(\"Type\"), e.get(\"Version\"), e.get(\"Id\"),"
                " urllib.parse.unquote_to_bytes(e.get(\"Name\")).hex(), e.get(\"TotalJobs\"),"
                " e.get(\"TotalJobTime\"))\n"
                "for j in e:\n"
                "    print(j.tag, \" \".join(j.attrib), j.get(\"Type\"), j.get(\"Version\"),"
                " j.get(\"Id\"), j.get(\"StartTime\"), j.get(\"EndTime\"), j.get(\"TotalTime\"))",
                text),
            "Type Version Id Name TotalJobs TotalJobTime RunLoop::Stats 1 "
            "0123456789abcdef0123456789abcdef " +
                ToHex(Rich().name) + " 3 " + std::to_string(21ull + (1ull << 40) + 5) + "\n" +
                "LastJob Type Version Id StartTime EndTime TotalTime RunLoop::Stats::Job 1 c " +
                std::to_string(MAX - 5) + " " + std::to_string(1ull << 40) + " " +
                std::to_string((1ull << 40) + 5) + "\n" +
                "MinJob Type Version Id StartTime EndTime TotalTime RunLoop::Stats::Job 1 b 40 "
                "41 1\n" +
                "MaxJob Type Version Id StartTime EndTime TotalTime RunLoop::Stats::Job 1 c " +
                std::to_string(MAX - 5) + " " + std::to_string(1ull << 40) + " " +
                std::to_string((1ull << 40) + 5) + "\n");
  // Checked in the raw text because Python's unquoting would accept a bare "/" just as well as
  // %2F. The accented letter is encoded byte by byte, as %C3%A9.
  EXPECT_NE(text.find("Name=\"router%20%3C1%3E%20100%25%2F%C3%A9\""), std::string::npos) << text;

  Stats read;
  element >> read;
  ExpectSame(read, Rich());
}

TEST(RunLoopStatsXMLForm, ReaderSkipsOtherChildrenAndKeepsMissingRecords) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(
      "<s Type=\"RunLoop::Stats\" Version=\"1\" Id=\"i\" Name=\"a%20b\" TotalJobs=\"2\""
      " TotalJobTime=\"9\">text<Other/><lastjob Type=\"x\"/>"
      "<MinJob Type=\"RunLoop::Stats::Job\" Version=\"1\" Id=\"m\" StartTime=\"1\""
      " EndTime=\"3\" TotalTime=\"2\"/></s>"
      "<t><MaxJob Type=\"RunLoop::Stats\" Version=\"1\"/></t>"));
  // Starting from filled statistics makes it visible which records the reader leaves alone. The
  // lower-case lastjob does not count as LastJob, so only minJob changes.
  Stats read = Rich();
  document.child("s") >> read;
  Stats expected = Rich();
  expected.id = "i";
  expected.name = "a b";
  expected.totalJobs = 2;
  expected.totalJobTime = 9;
  expected.minJob = StatsJob("m", 1, 3, 2);
  ExpectSame(read, expected);

  // A record element of another type.
  pugi::xml_node wrongRecord = document.child("t");
  // Gives the outer element the type that Stats expects, so the mismatch reported below comes from
  // its MaxJob child.
  wrongRecord.append_attribute("Type").set_value("RunLoop::Stats");
  EXPECT_EQ(ThrownMessage([&] { wrongRecord >> read; }),
            "Corrupt serializable header. Got RunLoop::Stats, expecting RunLoop::Stats::Job.");
}

TEST(RunLoopStatsJSONForm, AsPythonReadsItWithoutTheRecords) {
  JSON::Object json;
  json << Rich();
  const std::string text = JSON::FormatValue(json, 0, 2);
  EXPECT_EQ(test::RunPython("import sys, json\n"
                            "d = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
                            "print(\" \".join(d), d[\"Type\"], d[\"Version\"], d[\"Id\"],"
                            " d[\"Name\"].encode().hex(), d[\"TotalJobs\"], d[\"TotalJobTime\"])",
                            text),
            "Type Version Id Name TotalJobs TotalJobTime RunLoop::Stats 1 "
            "0123456789abcdef0123456789abcdef " +
                ToHex(Rich().name) + " 3 " + std::to_string(21ull + (1ull << 40) + 5) + "\n");

  const JSON::Value::SharedPtr parsed = JSON::ParseValue(text);
  ASSERT_TRUE(parsed);
  Stats read("old", "old");
  // A recognizable record, to show that reading a form without records does not clear it.
  read.lastJob = StatsJob("kept", 1, 2, 1);
  *static_cast<JSON::Object*>(parsed.Get()) >> read;
  Stats expected = Rich();
  // The records are taken over from the result, so ExpectSame tests only the other fields here;
  // the last check is the one that shows the record was kept.
  expected.lastJob = read.lastJob;
  expected.minJob = read.minJob;
  expected.maxJob = read.maxJob;
  ExpectSame(read, expected);
  EXPECT_EQ(read.lastJob.id, "kept");
}

TEST(RunLoopStatsJSONForm, JobRecordRoundTripsAndRefusesMembersOfTheWrongKind) {
  JSON::Object json;
  // The total is stored and not recomputed: start MAX and end 2 would give 2, yet MAX - 1 has to
  // come back. A double could not hold these values exactly, so the numbers must stay integers on
  // the way.
  json << StatsJob("j", MAX, 2, MAX - 1);
  StatsJob read;
  json >> read;
  ExpectRecord(read, "j", MAX, 2, MAX - 1);

  // Everything before StartTime is valid, so it is the quoted number that gets refused.
  const JSON::Value::SharedPtr wrong =
      JSON::ParseValue(R"({"Type":"RunLoop::Stats::Job","Version":1,"Id":"j","StartTime":"1"})");
  EXPECT_EQ(ThrownMessage([&] { *static_cast<JSON::Object*>(wrong.Get()) >> read; }),
            "Value type String is not Number.");
}

TEST(RunLoopStats, StaticInitRegistersBothTypesOnce) {
  Stats::StaticInit();
  Stats::Job::StaticInit();
  // Repeating the call must be harmless.
  Stats::StaticInit();
  EXPECT_TRUE(Serializable::IsType("RunLoop::Stats"));
  EXPECT_TRUE(Serializable::IsType("RunLoop::Stats::Job"));

  TestStream stream;
  stream << Rich();
  Serializable::SharedPtr created;
  // The object is created from the type name in the stream, which works only for registered types.
  stream >> created;
  ASSERT_TRUE(created);
  // Must stop the test on a mismatch, because the static_cast below relies on the type.
  ASSERT_STREQ(created->Type(), "RunLoop::Stats");
  ExpectSame(*static_cast<Stats*>(created.Get()), Rich());
}

}  // namespace
}  // namespace util
}  // namespace ostrel
