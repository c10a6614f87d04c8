// Run-loop statistics and their binary, XML and JSON forms.

#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <utility>

#include "ostrel/util/JSON.h"
#include "ostrel/util/JSONMember.h"
#include "ostrel/util/RunLoop.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace util {
namespace {

// Each StaticInit registers its class under the same string that its Type() returns, so both uses
// must stay on one constant.
constexpr const char* STATS_TYPE = "RunLoop::Stats";
constexpr const char* STATS_JOB_TYPE = "RunLoop::Stats::Job";
// Stats and Stats::Job both report this number, so raising it for a change in one raises it for
// the other as well.
constexpr ui16 VERSION = 1;

void AddAttribute(pugi::xml_node& node, const char* name, const std::string& value) {
  node.append_attribute(name).set_value(value.c_str());
}

ui64 ReadNumberAttribute(const pugi::xml_node& node, const char* name) {
  return stringToui64(node.attribute(name).value(), nullptr, 10);
}

ui64 ReadNumberMember(const JSON::Object& object, const char* name) {
  return GetMember<JSON::Number>(object, name)->To<ui64>();
}

// Calls visit with the XML element name and the record, for each of the three job records.
template <typename StatsType, typename Visit>
void ForEachRecord(StatsType& stats, Visit visit) {
  visit("LastJob", stats.lastJob);
  visit("MinJob", stats.minJob);
  visit("MaxJob", stats.maxJob);
}

}  // namespace

OSTREL_UTIL_IMPLEMENT_HEAP(RunLoop::Stats)
OSTREL_UTIL_IMPLEMENT_HEAP(RunLoop::Stats::Job)

RunLoop::Stats::Job::Job(IdString id_, ui64 startTime_, ui64 endTime_, ui64 totalTime_)
    : id(std::move(id_)), startTime(startTime_), endTime(endTime_), totalTime(totalTime_) {}

void RunLoop::Stats::Job::Reset() {
  id = IdString();
  startTime = 0;
  endTime = 0;
  totalTime = 0;
}

void RunLoop::Stats::Job::StaticInit() { RegisterType<Job>(STATS_JOB_TYPE); }

// Counts the id's length prefix and bytes plus the three ui64 times, the same fields the binary
// Write puts out; a field added there needs its bytes added here.
std::size_t RunLoop::Stats::Job::Size() const {
  return SizeT::Size(id.size()) + id.size() + 3 * sizeof(ui64);
}

const char* RunLoop::Stats::Job::Type() const { return STATS_JOB_TYPE; }

ui16 RunLoop::Stats::Job::Version() const { return VERSION; }

void RunLoop::Stats::Job::Read(const TextHeader&, const JSON::Object& object) {
  id = GetMember<JSON::String>(object, "Id")->value;
  startTime = ReadNumberMember(object, "StartTime");
  endTime = ReadNumberMember(object, "EndTime");
  totalTime = ReadNumberMember(object, "TotalTime");
}

void RunLoop::Stats::Job::Read(const TextHeader&, const pugi::xml_node& node) {
  id = node.attribute("Id").value();
  startTime = ReadNumberAttribute(node, "StartTime");
  endTime = ReadNumberAttribute(node, "EndTime");
  totalTime = ReadNumberAttribute(node, "TotalTime");
}

// The id travels as a plain string, so it is read into one and then assigned. The field order has
// to match the binary Write.
void RunLoop::Stats::Job::Read(const BinHeader&, Serializer& serializer) {
  std::string text;
  serializer >> text >> startTime >> endTime >> totalTime;
  id = text;
}

void RunLoop::Stats::Job::Write(JSON::Object& object) const {
  object.Add("Id", std::string(id));
  object.Add("StartTime", startTime);
  object.Add("EndTime", endTime);
  object.Add("TotalTime", totalTime);
}

void RunLoop::Stats::Job::Write(pugi::xml_node& node) const {
  AddAttribute(node, "Id", id);
  AddAttribute(node, "StartTime", ui64Tostring(startTime));
  AddAttribute(node, "EndTime", ui64Tostring(endTime));
  AddAttribute(node, "TotalTime", ui64Tostring(totalTime));
}

void RunLoop::Stats::Job::Write(Serializer& serializer) const {
  serializer << std::string(id) << startTime << endTime << totalTime;
}

RunLoop::Stats::Stats(std::string id_, std::string name_)
    : id(std::move(id_)), name(std::move(name_)) {}

// Folds one finished job into the totals and the three records. A job with any disposition other
// than Succeeded changes nothing, so totalJobTime divided by totalJobs is the mean over successful
// jobs.
void RunLoop::Stats::Update(const RunLoop::Job& job, ui64 start, ui64 end) {
  if (job.GetDisposition() != RunLoop::Job::Succeeded) return;
  ++totalJobs;
  // A counter that wrapped between the two reads is counted up to its largest value and on.
  const ui64 elapsed =
      end >= start ? end - start : (std::numeric_limits<ui64>::max() - start) + end;
  totalJobTime += elapsed;
  // lastJob is filled before the comparison because minJob and maxJob are copied from it.
  lastJob.id = job.id;
  lastJob.startTime = start;
  lastJob.endTime = end;
  lastJob.totalTime = elapsed;
  // The first job has to seed both records, since no elapsed time is smaller than that of a zeroed
  // minJob. With times 50, 30 and 80 the minimum goes 50, 30, 30 and the maximum 50, 50, 80; a tie
  // keeps the earlier job.
  if (totalJobs == 1) {
    minJob = lastJob;
    maxJob = lastJob;
  } else if (elapsed < minJob.totalTime) {
    minJob = lastJob;
  } else if (elapsed > maxJob.totalTime) {
    maxJob = lastJob;
  }
}

// Clears the counts and records but keeps id and name. With totalJobs back at 0, the next
// successful job seeds minJob and maxJob afresh.
void RunLoop::Stats::Reset() {
  totalJobs = 0;
  totalJobTime = 0;
  lastJob.Reset();
  minJob.Reset();
  maxJob.Reset();
}

void RunLoop::Stats::StaticInit() { RegisterType<Stats>(STATS_TYPE); }

// Has to cover the same fields as the binary Write; the bare sizeof(ui64) stands for totalJobTime.
std::size_t RunLoop::Stats::Size() const {
  return Serializer::Size(id) + Serializer::Size(name) + SizeT::Size(totalJobs) + sizeof(ui64) +
         lastJob.GetSize() + minJob.GetSize() + maxJob.GetSize();
}

const char* RunLoop::Stats::Type() const { return STATS_TYPE; }

ui16 RunLoop::Stats::Version() const { return VERSION; }

// The JSON form holds the identity and the totals without the job records, so lastJob, minJob and
// maxJob keep their earlier values.
void RunLoop::Stats::Read(const TextHeader&, const JSON::Object& object) {
  id = GetMember<JSON::String>(object, "Id")->value;
  name = GetMember<JSON::String>(object, "Name")->value;
  totalJobs = ReadNumberMember(object, "TotalJobs");
  totalJobTime = ReadNumberMember(object, "TotalJobTime");
}

void RunLoop::Stats::Read(const TextHeader&, const pugi::xml_node& node) {
  id = node.attribute("Id").value();
  // Undoes the URLEncode that the XML Write applies to the name; the id is stored as it is.
  name = URLDecode(node.attribute("Name").value());
  totalJobs = stringTosize_t(node.attribute("TotalJobs").value(), nullptr, 10);
  totalJobTime = ReadNumberAttribute(node, "TotalJobTime");
  // Records are matched by element name, so their order is free, unknown elements are passed over,
  // and a record whose element is absent keeps its earlier value.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    ForEachRecord(*this, [&child](const char* element, Job& record) {
      if (std::strcmp(child.name(), element) == 0) child >> record;
    });
  }
}

void RunLoop::Stats::Read(const BinHeader&, Serializer& serializer) {
  // The count is streamed as a SizeT, so it is read into one before it goes to totalJobs.
  SizeT jobs;
  serializer >> id >> name >> jobs >> totalJobTime >> lastJob >> minJob >> maxJob;
  totalJobs = jobs;
}

void RunLoop::Stats::Write(JSON::Object& object) const {
  object.Add("Id", id);
  object.Add("Name", name);
  object.Add("TotalJobs", SizeT(totalJobs));
  object.Add("TotalJobTime", totalJobTime);
}

void RunLoop::Stats::Write(pugi::xml_node& node) const {
  AddAttribute(node, "Id", id);
  AddAttribute(node, "Name", URLEncode(name));
  AddAttribute(node, "TotalJobs", size_tTostring(totalJobs));
  AddAttribute(node, "TotalJobTime", ui64Tostring(totalJobTime));
  // Goes through the same ForEachRecord as the XML Read, which keeps the element names of both
  // sides in step.
  ForEachRecord(*this, [&node](const char* element, const Job& record) {
    pugi::xml_node child = node.append_child(element);
    child << record;
  });
}

void RunLoop::Stats::Write(Serializer& serializer) const {
  serializer << id << name << SizeT(totalJobs) << totalJobTime << lastJob << minJob << maxJob;
}

}  // namespace util
}  // namespace ostrel
