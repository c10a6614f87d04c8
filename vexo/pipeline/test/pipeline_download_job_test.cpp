// The pipeline's download job base waits for the tasks it posted before it goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FileTestUtil.h"
#include "vexo/pipeline/pipeline_download_job.h"

namespace vexo::pipeline {
namespace {

// Drops the last reference to a job while a thread still owes a decrement of its posted_tasks
// counter, and checks that the destructor waits for it and that the temp file is gone afterwards.
TEST(PipelineDownloadJob, DestructionWaitsForPostedTasks) {
  ostrel::util::test::TempFolder root;
  downloader::transfer_settings settings;
  settings.temp_folder = root.Path();
  auto job = std::make_shared<pipeline_download_job>(nullptr, json_retry_table, settings);
  job->open_temp_file();
  const std::string temp = job->get_temp_path().string();
  ASSERT_TRUE(ostrel::util::test::Exists(temp));

  util::reference_counter& posted = job->posted_tasks();
  posted.increment();
  std::atomic<bool> task_done{false};
  std::thread task([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the decrement, which is what releases the destructor. The other way round, the
    // check below could still read false.
    task_done.store(true);
    posted.decrement();
  });
  std::shared_ptr<pipeline_download_job> last = std::move(job);
  last.reset();
  EXPECT_TRUE(task_done.load()) << "the destructor returned before the posted task ran";
  EXPECT_FALSE(ostrel::util::test::Exists(temp));
  task.join();
}

}  // namespace
}  // namespace vexo::pipeline
