// The pipeline's lock and its periodic timer: a tick whose callback waits for the pipeline's lock
// while an operation holds it must not hang the operation (stop, reset, purge, destruction), and
// the timer keeps its schedule afterwards. Each case holds the lock until a tick has begun.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "FileTestUtil.h"
#include "vexo/configuration/paths.h"
#include "vexo/pipeline/pipeline.h"
#include "vexo/pipeline/pipeline_file_storage.h"

namespace vexo::pipeline {
namespace {

using ostrel::util::test::TempFolder;
using vexo::protocol::updates::Status;

constexpr auto patience = std::chrono::seconds(60);

// Takes every job and drops it: no check ever answers, and no job outlives the call.
class dropping_downloader : public vexo::downloader::downloader {
 public:
  void download_to_file(std::shared_ptr<vexo::downloader::download_job>) override {}
  void download_to_memory(std::shared_ptr<vexo::downloader::download_job>) override {}
};

// The file storage, watched. The timer stores its settings on every tick that finds a check
// due; once held, the next depot fix-up (run under the pipeline's lock by stop, reset, purge and
// destruction) waits until such a tick has begun, whose callback then waits for that lock.
class watched_storage : public pipeline_file_storage {
 public:
  using pipeline_file_storage::pipeline_file_storage;

  bool set_periodic_check_configuration(const periodic_check& value) override {
    const bool stored = pipeline_file_storage::set_periodic_check_configuration(value);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++stores_;
    }
    changed_.notify_all();
    return stored;
  }
  void fixup_depot_states(depot_usage usage) override {
    bool hold = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::swap(hold, hold_);
    }
    if (hold) held_ = wait_for_store_after(stores());
    pipeline_file_storage::fixup_depot_states(usage);
  }

  void hold_next_fixup() {
    std::lock_guard<std::mutex> guard(mutex_);
    hold_ = true;
  }
  bool held() const { return held_; }
  int stores() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stores_;
  }
  bool wait_for_store_after(int seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return stores_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stores_ = 0;
  bool hold_ = false;
  bool held_ = false;
};

// Runs the operation; one that does not return is a deadlock, and the test program ends at once
// (its threads can never be joined).
void returns(const std::function<void()>& operation, const char* name) {
  auto done = std::async(std::launch::async, operation);
  if (done.wait_for(patience) == std::future_status::ready) {
    done.get();
    return;
  }
  ADD_FAILURE() << name << " did not return: the timer's callback waits for the lock it holds";
  std::fflush(stdout);
  std::_Exit(1);
}

// A started pipeline with a 1 s interval whose every tick finds a check due.
class ticking_pipeline {
 public:
  ticking_pipeline() {
    const auto root = configuration::paths::updater_storage_directory();
    storage_ = std::make_shared<watched_storage>(root, channel());
    storage_->prepare();
    periodic_check overdue;
    overdue.set_check_periodically(true);
    overdue.set_interval_in_seconds(1);
    overdue.set_next_check_due_date("2000-01-01T00:00:00");
    storage_->set_periodic_check_configuration(overdue);
    pipeline_options options;
    options.downloader = &downloader_;
    options.storage = storage_;
    options.root = root;
    options.interval = 1;
    facade_ = std::make_unique<pipeline>(options);
    facade_->start();
  }

  watched_storage& storage() { return *storage_; }
  std::unique_ptr<pipeline>& facade() { return facade_; }

 private:
  dropping_downloader downloader_;
  std::shared_ptr<watched_storage> storage_;
  std::unique_ptr<pipeline> facade_;
};

TEST(TimerAndLock, AnOperationHoldingTheLockThroughATickReturnsAndTheScheduleGoesOn) {
  struct operation_case {
    const char* name;
    std::function<void(std::unique_ptr<pipeline>&)> run;
    bool ticks_after;
  };
  const operation_case cases[] = {
      {"stop", [](std::unique_ptr<pipeline>& facade) { facade->stop(); }, false},
      {"reset", [](std::unique_ptr<pipeline>& facade) { facade->reset(); }, true},
      {"purge", [](std::unique_ptr<pipeline>& facade) { facade->purge(); }, true},
      {"destruction", [](std::unique_ptr<pipeline>& facade) { facade.reset(); }, false},
  };
  for (const operation_case& each : cases) {
    SCOPED_TRACE(each.name);
    TempFolder machine;
    ticking_pipeline ticking;
    ticking.storage().hold_next_fixup();
    returns([&] { each.run(ticking.facade()); }, each.name);
    EXPECT_TRUE(ticking.storage().held()) << "no tick came while the lock was held";
    if (each.ticks_after) {
      EXPECT_TRUE(ticking.storage().wait_for_store_after(ticking.storage().stores())) << "the timer stays armed";
    }
    returns([&] { ticking.facade().reset(); }, "destruction");
  }
}

TEST(TimerAndLock, AStatusCallbackSleepingPastATickDoesNotHangStop) {
  TempFolder machine;
  ticking_pipeline ticking;
  bool slept = false;
  ticking.facade()->set_status_callback([&](const status& now) {
    if (now.state() != Status::NO_UPDATES || slept) return;
    slept = true;
    ticking.storage().wait_for_store_after(ticking.storage().stores());
  });
  returns([&] { ticking.facade()->stop(); }, "stop");
  EXPECT_TRUE(slept);
  returns([&] { ticking.facade().reset(); }, "destruction");
}

}  // namespace
}  // namespace vexo::pipeline
