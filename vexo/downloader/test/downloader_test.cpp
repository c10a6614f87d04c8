// The downloader against a local update host: plain, ranged and resumed transfers, status codes,
// the CDN fallback, retries with their countdowns, cancel, and a final status on every road.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "update_host.h"
#include "vexo/downloader/download_status.h"
#include "vexo/downloader/downloader_impl.h"

namespace vexo::downloader {
namespace {

using ostrel::util::test::Exists;
using ostrel::util::test::ReadBytes;
using ostrel::util::test::TempFolder;

std::string bytes_of(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Records what the downloader reports and lets the test wait for the end of the run.
class recording_job : public download_job {
 public:
  using download_job::download_job;

  void on_progress() override { ++progress_calls; }
  void on_complete(int status) override {
    std::lock_guard<std::mutex> guard(mutex_);
    statuses.push_back(status);
    changed_.notify_all();
  }
  void on_retry_countdown(int code, int seconds_left) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      countdowns.emplace_back(code, seconds_left);
      changed_.notify_all();
    }
    if (throw_in_countdown) throw std::runtime_error("countdown failed");
  }

  // The final status; -1 when none came within the limit.
  int wait_for_status(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!changed_.wait_for(guard, limit, [&] { return !statuses.empty(); })) return -1;
    return statuses.front();
  }
  bool wait_for_countdown(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return !countdowns.empty(); });
  }
  std::vector<int> final_statuses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses;
  }
  std::vector<std::pair<int, int>> seen_countdowns() {
    std::lock_guard<std::mutex> guard(mutex_);
    return countdowns;
  }

  std::atomic<int> progress_calls{0};
  bool throw_in_countdown = false;
  // Set: the output's volume has this many bytes free, less the output's size (the most seen is
  // kept), of volume_size in all.
  std::int64_t volume = -1;
  std::int64_t volume_size = std::int64_t{1} << 50;
  std::int64_t most_written = 0;

 protected:
  util::platform::volume_space space_of(const boost::filesystem::path& path) override {
    if (volume < 0) return download_job::space_of(path);
    const std::int64_t written = static_cast<std::int64_t>(boost::filesystem::file_size(path));
    most_written = std::max(most_written, written);
    return {static_cast<std::uint64_t>(volume - written), static_cast<std::uint64_t>(volume_size)};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> statuses;
  std::vector<std::pair<int, int>> countdowns;
};

constexpr retry_table quick_retries{0, 0, 0, 3};
constexpr retry_table one_second_retries{1, 1, 1, 3};

class Downloader : public ::testing::Test {
 protected:
  std::shared_ptr<recording_job> make_job(const std::string& path, retry_table retries = quick_retries,
                                          transfer_settings settings = transfer_settings()) {
    if (settings.temp_folder.empty()) settings.temp_folder = root_.Path();
    auto job = std::make_shared<recording_job>(retries, settings);
    job->set_url(host_.url(path));
    return job;
  }
  // Runs a file download to its end; the content of the temporary file.
  std::pair<int, std::string> fetch(const std::shared_ptr<recording_job>& job) {
    downloader_impl::instance().download_to_file(job);
    const int status = job->wait_for_status();
    return {status, ReadBytes(job->get_temp_path().string())};
  }

  TempFolder root_;
  test::update_host host_{root_ / "host"};
  const std::string file_ = bytes_of(3 << 20, 1);
};

TEST_F(Downloader, FetchesFilesAndMemoryBodiesWithItsUserAgent) {
  host_.add_file("a", file_);
  auto job = make_job("/files/a");
  const auto [status, content] = fetch(job);
  EXPECT_EQ(status, download_status::ok);
  EXPECT_TRUE(content == file_);
  EXPECT_EQ(ostrel::util::test::ModeOf(job->get_temp_path().string()) & 0777, 0600u);
  EXPECT_GE(job->progress_calls.load(), 1);
  std::int64_t done = 0, total = 0;
  job->get_progress(done, total);
  EXPECT_EQ(total, static_cast<std::int64_t>(file_.size()));
  EXPECT_EQ(done, total);
  EXPECT_EQ(host_.requests().at(0)["user_agent"], "KeldaDownloader/1.0");
  EXPECT_EQ(host_.requests().at(0)["range"], "");

  const auto memory = make_job("/files/a");
  downloader_impl::instance().download_to_memory(memory);
  EXPECT_EQ(memory->wait_for_status(), download_status::ok);
  EXPECT_TRUE(memory->get_body() == file_);
  EXPECT_TRUE(memory->get_temp_path().empty());

  const std::string temp = job->get_temp_path().string();
  job.reset();
  EXPECT_FALSE(Exists(temp)) << "the job's end removes its temporary file";
}

// Statuses: 403 and 404 end at once; any other error is never taken as the body and is retried.
TEST_F(Downloader, StatusCodesEndOrRetryButNeverBecomeTheBody) {
  host_.add_file("a", file_);
  const struct {
    std::string path;
    int status;
    std::size_t requests;
  } cases[] = {{"/status/404/a", download_status::not_found, 1},
               {"/status/403/a", download_status::forbidden, 1},
               {"/files/missing", download_status::not_found, 1},
               {"/status/500/a", download_status::retries_exhausted, 4},
               {"/status/416/a", download_status::retries_exhausted, 4},
               {"/flaky/2/a", download_status::ok, 3}};
  for (const auto& each : cases) {
    const std::size_t before = host_.requests().size();
    const auto job = make_job(each.path);
    const auto [status, content] = fetch(job);
    EXPECT_EQ(status, each.status) << each.path;
    EXPECT_EQ(host_.requests().size() - before, each.requests) << each.path;
    if (status == download_status::ok) {
      EXPECT_TRUE(content == file_) << each.path;
    } else {
      EXPECT_EQ(content, "") << each.path << ": an error page is not the file";
    }
    EXPECT_EQ(job->final_statuses().size(), 1u);
  }
}

TEST_F(Downloader, RetryWaitsCountDownOnTheTable) {
  const auto job = make_job("/status/500/a", retry_table{2, 1, 1, 3});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(job).first, download_status::retries_exhausted);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3900));
  EXPECT_EQ(job->seen_countdowns(),
            (std::vector<std::pair<int, int>>{{1, 2}, {1, 1}, {0, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 0}}));
}

// The bucket's host is first fetched through the CDN; a CDN error falls back at once.
TEST_F(Downloader, CdnErrorsFallBackToTheBucketAtOnce) {
  host_.add_file("a", file_);
  const struct {
    std::string cdn;
    int status;
    std::vector<std::string> paths;
  } cases[] = {{"/cdnok/", download_status::ok, {"/cdnok/files/a"}},
               {"/cdn500/", download_status::ok, {"/cdn500/files/a", "/bucket/files/a"}},
               {"/cdn404/", download_status::not_found, {"/cdn404/files/a"}}};
  for (const auto& each : cases) {
    const std::size_t before = host_.requests().size();
    transfer_settings settings;
    settings.bucket_host = "/bucket/";
    settings.cdn_host = each.cdn;
    const auto job = make_job("/bucket/files/a", quick_retries, settings);
    const auto [status, content] = fetch(job);
    EXPECT_EQ(status, each.status) << each.cdn;
    if (status == download_status::ok) {
      EXPECT_TRUE(content == file_) << each.cdn;
    }
    const auto requests = host_.requests();
    std::vector<std::string> paths;
    for (std::size_t i = before; i < requests.size(); ++i) paths.push_back(requests[i]["path"]);
    EXPECT_EQ(paths, each.paths) << each.cdn;
    EXPECT_TRUE(job->seen_countdowns().empty()) << "no wait, no retry used";
  }
  transfer_settings settings;
  settings.bucket_host = "/elsewhere/";
  settings.cdn_host = "/cdn500/";
  EXPECT_EQ(fetch(make_job("/files/a", quick_retries, settings)).first, download_status::ok);
  EXPECT_EQ(host_.requests().back()["path"], "/files/a") << "a URL without the bucket is fetched unchanged";
}

// A connection dropped midway resumes where the file ends; a server that then ignores Range
// sends the whole file again, which replaces what was there.
TEST_F(Downloader, DroppedTransfersResumeOrRestart) {
  host_.add_file("a", file_);
  for (const char* route : {"/drop/a", "/dropnorange/a"}) {
    const std::size_t before = host_.requests().size();
    const auto job = make_job(route, one_second_retries);
    const auto [status, content] = fetch(job);
    EXPECT_EQ(status, download_status::ok) << route;
    EXPECT_EQ(content.size(), file_.size()) << route;
    EXPECT_TRUE(content == file_) << route;
    const auto requests = host_.requests();
    ASSERT_GE(requests.size() - before, 2u) << route;
    EXPECT_EQ(requests[before]["range"], "");
    EXPECT_EQ(requests[before + 1]["range"], "bytes=" + std::to_string(file_.size() / 2) + "-") << route;
    ASSERT_FALSE(job->seen_countdowns().empty());
    EXPECT_EQ(job->seen_countdowns().front().first, download_status::partial_file) << route;
  }
  // In memory too.
  const auto memory = make_job("/dropnorange/b");
  host_.add_file("b", file_);
  downloader_impl::instance().download_to_memory(memory);
  EXPECT_EQ(memory->wait_for_status(), download_status::ok);
  EXPECT_TRUE(memory->get_body() == file_);
}

// Cancel ends a transfer and a retry wait at once, even with a table that retries for ever,
// and frees the worker.
TEST_F(Downloader, CancelStopsTransfersAndRetriesAtOnce) {
  host_.add_file("slow", bytes_of(200 * 1024, 2));
  constexpr retry_table forever{10, 20, 60, -1};
  const auto slow = make_job("/slow/slow", forever);
  downloader_impl::instance().download_to_file(slow);
  while (slow->progress_calls.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::int64_t done = 0, total = 0;
  slow->get_progress(done, total);
  EXPECT_GT(done, 0);
  EXPECT_EQ(total, 200 * 1024);
  auto started = std::chrono::steady_clock::now();
  slow->cancel();
  EXPECT_EQ(slow->wait_for_status(), download_status::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  const auto waiting = make_job("/status/500/a", forever);
  downloader_impl::instance().download_to_file(waiting);
  ASSERT_TRUE(waiting->wait_for_countdown());
  started = std::chrono::steady_clock::now();
  waiting->cancel();
  EXPECT_EQ(waiting->wait_for_status(), download_status::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(waiting->seen_countdowns().front(), std::make_pair(1, 10));

  // All four workers are free again.
  host_.add_file("a", file_);
  std::vector<std::shared_ptr<recording_job>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(make_job("/files/a"));
    downloader_impl::instance().download_to_file(jobs.back());
  }
  for (const auto& job : jobs) EXPECT_EQ(job->wait_for_status(), download_status::ok);
}

// A bounded run ends at once and for good when the body would pass its size (by the length the
// host declares, or by what arrives) or the run its time (in a transfer, a stall, or a retry
// wait), and it leaves nothing in its output.
TEST_F(Downloader, BoundedRunsEndAtTheirSizeOrTimeWithNothingKept) {
  host_.add_file("a", file_);
  host_.add_file("endless", "@endless");
  host_.add_file("stall", "@stall");
  host_.add_file("trickle", "@trickle 25");
  const std::int64_t size = static_cast<std::int64_t>(file_.size());
  constexpr retry_table patient{5, 5, 5, -1};
  const struct {
    const char* name;
    std::string path;
    bool memory;
    transfer_limits limits;
    int status;
  } cases[] = {
      {"exactly its bound", "/files/a", false, {size, -1}, download_status::ok},
      {"declared one byte longer", "/files/a", false, {size - 1, -1}, download_status::too_large},
      {"declared longer, into memory", "/files/a", true, {1024, -1}, download_status::too_large},
      {"endless", "/files/endless", false, {1 << 20, -1}, download_status::too_large},
      {"endless, into memory", "/files/endless", true, {1 << 20, -1}, download_status::too_large},
      {"stalled", "/files/stall", false, {-1, 1500}, download_status::too_slow},
      {"25 bytes a second", "/files/trickle", false, {-1, 1500}, download_status::too_slow},
      {"25 bytes a second, into memory", "/files/trickle", true, {-1, 1500}, download_status::too_slow},
      {"a retry wait past the time", "/status/500/a", false, {-1, 1500}, download_status::too_slow},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::size_t before = host_.requests().size();
    const auto job = make_job(each.path, patient);
    job->set_limits(each.limits);
    const auto started = std::chrono::steady_clock::now();
    std::string kept;
    if (each.memory) {
      downloader_impl::instance().download_to_memory(job);
      EXPECT_EQ(job->wait_for_status(), each.status);
      kept = job->get_body();
    } else {
      const auto [status, content] = fetch(job);
      EXPECT_EQ(status, each.status);
      kept = content;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(job->final_statuses().size(), 1u);
    EXPECT_EQ(host_.requests().size() - before, 1u) << "a bound is final: no retry";
    if (each.status == download_status::ok) {
      EXPECT_TRUE(kept == file_);
      continue;
    }
    EXPECT_EQ(kept.size(), 0u);
    // Loose on a busy machine, yet far below what an unbounded run takes (never, or minutes).
    EXPECT_LT(took, std::chrono::seconds(30));
    if (each.status == download_status::too_slow) {
      EXPECT_GE(took, std::chrono::milliseconds(1500));
    }
  }
}

// A file run keeps the reserve free on its volume, at most a sixteenth of the volume: one that
// cannot fit fails before any request, one whose body the host declares too long for the room
// fails before a byte is kept, one whose writing would leave less stops there; each as a write
// failure refused for space, nothing kept. An output whose bound lies far above its usual size
// (a delta) counts by the length the host declares, or as its bytes arrive.
TEST_F(Downloader, AFileRunKeepsTheReserveFreeBeforeAndWhileItWrites) {
  host_.add_file("a", file_);
  host_.add_file("endless", "@endless");
  const std::int64_t size = static_cast<std::int64_t>(file_.size());
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // A volume of its own, whatever else the machine writes meanwhile: 1 GiB free, less what the
  // run has written, on a volume far larger (unless the case says).
  const std::int64_t volume = std::int64_t{1} << 30;
  const std::int64_t after = 1000;  // what the owner writes beside the output after the run
  const std::int64_t delta_bound = 2 * size + (64 << 10);
  const std::int64_t small_volume = std::int64_t{64} << 20;
  const struct {
    const char* name;
    std::string path;
    bool memory;
    transfer_limits limits;
    int status;
    std::size_t requests;
    std::int64_t free = std::int64_t{1} << 30;
    std::int64_t volume_size = std::int64_t{1} << 50;
  } cases[] = {
      {"its bound and what follows fit exactly", "/files/a", false, {size, -1, volume - size - after, after},
       download_status::ok, 1},
      {"one byte short", "/files/a", false, {size, -1, volume - size - after + 1, after},
       download_status::write_failed, 0},
      {"what follows the run does not fit", "/files/a", false, {size, -1, 0, volume}, download_status::write_failed,
       0},
      {"a declared size past every number", "/files/a", false, {most, -1, most, most}, download_status::write_failed,
       0},
      {"into memory, where the volume does not count", "/files/a", true, {size, -1, volume + 1, 0},
       download_status::ok, 1},
      {"without end, until the reserve", "/files/endless", false, {-1, -1, volume - (8 << 20), 0},
       download_status::write_failed, 1},
      {"a delta whose real length and what follows fit exactly, far under its bound", "/files/a", false,
       {delta_bound, -1, volume - size - after, after, true}, download_status::ok, 1},
      {"a delta one byte longer than the room, by the length declared", "/files/a", false,
       {delta_bound, -1, volume - size - after + 1, after, true}, download_status::write_failed, 1},
      {"a delta whose decoded copy alone does not fit", "/files/a", false, {delta_bound, -1, 0, volume + 1, true},
       download_status::write_failed, 0},
      {"a delta without end, until the reserve and what follows", "/files/endless", false,
       {most, -1, volume - (8 << 20), 2 << 20, true}, download_status::write_failed, 1},
      {"a reserve larger than a small volume keeps a sixteenth of it", "/files/a", false,
       {size, -1, 64 << 20, size}, download_status::ok, 1, small_volume - (20 << 10), small_volume},
      {"a sixteenth of the small volume still kept", "/files/a", false, {size, -1, 64 << 20, size},
       download_status::write_failed, 0, 2 * size + (4 << 20) - 1, small_volume},
      {"a small reserve is kept whole", "/files/a", false, {size, -1, 1 << 20, size}, download_status::write_failed, 0,
       2 * size + (1 << 20) - 1, small_volume},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::size_t before = host_.requests().size();
    const auto job = make_job(each.path);
    job->volume = each.free;
    job->volume_size = each.volume_size;
    job->set_limits(each.limits);
    std::string kept;
    if (each.memory) {
      downloader_impl::instance().download_to_memory(job);
      EXPECT_EQ(job->wait_for_status(), each.status);
      kept = job->get_body();
    } else {
      const auto [status, content] = fetch(job);
      EXPECT_EQ(status, each.status);
      kept = content;
    }
    EXPECT_EQ(job->final_statuses().size(), 1u);
    EXPECT_EQ(host_.requests().size() - before, each.requests);
    EXPECT_TRUE(each.status == download_status::ok ? kept == file_ : kept.empty());
    EXPECT_EQ(job->refused_for_space(), each.status != download_status::ok);
    // Never into the reserve and the room for what follows, as each check of the volume saw it.
    if (each.path == "/files/endless") {
      const std::int64_t room = (8 << 20) - each.limits.room_after_bytes;
      EXPECT_GE(job->most_written, room - (2 << 20));
      EXPECT_LE(job->most_written, room);
    }
    // The length the host declares is counted before the body: nothing of it was written.
    if (each.requests == 1 && each.path == "/files/a" && each.status != download_status::ok) {
      EXPECT_EQ(job->most_written, 0);
    }
  }
}

// Every run ends with exactly one final status: also when a callback throws, or when the
// temporary file cannot be made.
TEST_F(Downloader, EveryRunEndsWithOneFinalStatus) {
  const auto throwing = make_job("/status/500/a", retry_table{1, 1, 1, 5});
  throwing->throw_in_countdown = true;
  downloader_impl::instance().download_to_file(throwing);
  EXPECT_EQ(throwing->wait_for_status(), download_status::failed);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(throwing->final_statuses().size(), 1u);

  host_.add_file("a", file_);
  transfer_settings nowhere;
  nowhere.temp_folder = root_ / "no/such/folder";
  const auto unwritable = make_job("/files/a", quick_retries, nowhere);
  downloader_impl::instance().download_to_file(unwritable);
  EXPECT_EQ(unwritable->wait_for_status(), download_status::write_failed);
  EXPECT_TRUE(unwritable->get_temp_path().empty());
  EXPECT_FALSE(unwritable->refused_for_space()) << "a failed write is no lack of space";

  const auto refused = make_job("/files/a", one_second_retries);
  refused->set_url("http://127.0.0.1:1/closed");
  downloader_impl::instance().download_to_file(refused);
  EXPECT_EQ(refused->wait_for_status(), download_status::retries_exhausted);
  EXPECT_EQ(refused->seen_countdowns().front().first, download_status::connect_failed);
}

}  // namespace
}  // namespace vexo::downloader
