/*
 * Checks that a thread's entries into COM and OLE are matched by as many leaves, and that a failed
 * entry is logged once and never undone. The tests read the counters winsys keeps and collect log
 * records through a global sink. The first two call the initializers directly on the test's
 * thread, while the others hand them to a job queue and look at the counters from inside its jobs.
 */
#include "ostrel/util/COMInitializer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "LoggerTestUtil.h"
#include "RunLoopTestUtil.h"
#include "ostrel/util/JobQueue.h"
#include "winsys/com.h"

namespace ostrel {
namespace util {
namespace {

// Entries are counted, so two of them need two leaves before the count is back at zero. The
// repeated entry must also write nothing to the log.
TEST(COMInitializer, RepeatedEntryIsNoFailureAndEveryEntryIsLeft) {
  test::GlobalSink global;
  RunLoop::COMInitializer initializer;
  initializer.InitializeWorker();
  initializer.InitializeWorker();  // S_FALSE: already entered
  EXPECT_EQ(winsys::com_state().com_count, 2u);
  EXPECT_TRUE(winsys::com_state().multithreaded);
  initializer.UninitializeWorker();
  initializer.UninitializeWorker();
  EXPECT_EQ(winsys::com_state().com_count, 0u);
  EXPECT_TRUE(global.Written().empty());
}

TEST(COMInitializer, FailedEntryIsLoggedAndNeverLeft) {
  test::GlobalSink global;
  // The thread is in the single-threaded apartment through OLE; a multithreaded entry fails.
  RunLoop::OLEInitializer ole;
  // Goes first because it raises both counts to 1, so a wrong leave by the COM initializer would
  // show as com_count 0.
  ole.InitializeWorker();
  RunLoop::COMInitializer com(winsys::COINIT_MULTITHREADED);
  com.InitializeWorker();
  com.UninitializeWorker();  // must not undo OLE's entry
  EXPECT_EQ(winsys::com_state().ole_count, 1u);
  EXPECT_EQ(winsys::com_state().com_count, 1u);
  ole.UninitializeWorker();
  EXPECT_EQ(winsys::com_state().com_count, 0u);

  const auto records = global.Written();
  // One record for the refused entry alone: neither the good entry nor the skipped leave logs
  // anything.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, static_cast<ui32>(LoggerMgr::Error));
  EXPECT_NE(records[0].message.find("COMInitializer::InitializeWorker"), std::string::npos);
  EXPECT_NE(records[0].message.find("Cannot change thread mode after it is set."),
            std::string::npos)
      << records[0].message;
}

TEST(OLEInitializer, WorkerWhoseEntryFailsLogsOnceAndStillRunsItsJobs) {
  test::GlobalSink global;
  // Outlives the worker, which the queue does not wait for.
  static RunLoop::OLEInitializer* const initializer = new RunLoop::OLEInitializer;
  // Set before the queue exists, so that its worker's entry meets the failure, and lifted after
  // the queue's scope, so that later entries succeed again.
  winsys::inject_init_failure(winsys::E_FAIL);
  std::atomic<int> ran{0};
  // Starts at a value the jobs cannot leave behind, so the 0 expected below proves that a job
  // looked and found itself outside OLE.
  std::atomic<ui32> oleCount{99};
  {
    JobQueue queue("ole", test::Fifo(), 1, 0, 0xFFFFFFFFu, initializer);
    for (int i = 0; i < 3; ++i) {
      queue.EnqJob(test::MakeJob([&] {
                     oleCount = winsys::com_state().ole_count;
                     ++ran;
                   }),
                   false, TimeSpec::Infinite);
    }
    ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  }
  winsys::inject_init_failure(winsys::S_OK);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(oleCount.load(), 0u);
  const auto records = global.Written();
  // Three jobs ran but one record was written: the entry is tried when the worker starts and not
  // for each job.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, static_cast<ui32>(LoggerMgr::Error));
  EXPECT_NE(records[0].message.find("OLEInitializer::InitializeWorker"), std::string::npos);
}

TEST(OLEInitializer, WorkerIsInsideOleWhileItRunsJobs) {
  static RunLoop::OLEInitializer* const initializer = new RunLoop::OLEInitializer;
  // Starts at 0, so the 1 below can only come from a job that ran inside OLE.
  std::atomic<ui32> oleCount{0};
  JobQueue queue("ole2", test::Fifo(), 1, 0, 0xFFFFFFFFu, initializer);
  queue.EnqJob(test::MakeJob([&] { oleCount = winsys::com_state().ole_count; }), false,
               TimeSpec::Infinite);
  ASSERT_TRUE(queue.WaitForIdle(TimeSpec::Infinite));
  EXPECT_EQ(oleCount.load(), 1u);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
