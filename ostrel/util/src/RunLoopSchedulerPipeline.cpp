// The run-loop scheduler's pipeline entries: jobs held until their deadline, then handed to the
// pipeline they were made for.

#include "ostrel/util/RunLoopScheduler.h"

#include "ostrel/util/Exception.h"
#include "winsys/errors.h"

namespace ostrel {
namespace util {

// A pipeline job and its pipeline, which must outlive the entry.
class RunLoopScheduler::PipelineJobInfo : public RunLoopScheduler::JobInfo {
 public:
  OSTREL_UTIL_DECLARE_HEAP(RunLoopScheduler::PipelineJobInfo, 256)

  PipelineJobInfo(const RefCounted::SharedPtr<Pipeline::Job>& job_, const TimeSpec& deadline_,
                  Pipeline& pipeline_)
      : JobInfo(job_, deadline_), pipelineJob(*job_), pipeline(pipeline_) {}

  const std::string& GetRunLoopId() const override { return pipeline.GetId(); }

  // Pipeline::EnqJob's failures (the job still on its way, a full pending list) pass on to the
  // alarm, which logs them.
  void EnqJob() override {
    pipeline.EnqJob(RefCounted::SharedPtr<Pipeline::Job>(&pipelineJob), false, TimeSpec::Infinite);
  }

 private:
  Pipeline::Job& pipelineJob;  // job, as the pipeline job it was scheduled as
  Pipeline& pipeline;
};

OSTREL_UTIL_IMPLEMENT_HEAP(RunLoopScheduler::PipelineJobInfo)

IdString RunLoopScheduler::SchedulePipelineJob(RefCounted::SharedPtr<Pipeline::Job> job,
                                               const TimeSpec& delay, Pipeline& pipeline) {
  if (!job || delay.IsInfinite()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  IdString id = job->id;
  const TimeSpec deadline = GetMonotonicTime() + delay;
  Schedule(RefCounted::SharedPtr<JobInfo>(new PipelineJobInfo(job, deadline, pipeline)), delay);
  return id;
}

}  // namespace util
}  // namespace ostrel
