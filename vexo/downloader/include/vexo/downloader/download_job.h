#pragma once
// One file to fetch: a caller derives from download_job, sets its URL and hands it to the
// downloader, which runs it on a worker of its queue "downloader". A run rewrites the storage
// bucket's host to the CDN's (falling back to the plain URL when the CDN answers with an error),
// resumes a broken transfer where the output ends, waits and retries on the job's retry table,
// and ends with exactly one on_complete. Only 200, or 206 to a ranged request, is taken as the
// body: an error page never lands in the output, and a server that ignores Range restarts the
// file. Cancel aborts the transfer and any retry wait at once; the run then ends with failed.
// The owner may bound a run (transfer_limits): past its size or its time it ends at once, final,
// with its output emptied.
// Callbacks run on the worker (on_progress also on the progress timer's thread) and lock for
// themselves. Setters and getters may be called from any thread. The destructor removes the
// temporary file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vexo/util/platform/files.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/shared_object.h"

namespace vexo::downloader {

// Seconds waited before the first, second and every further retry; max retries (-1: no limit).
struct retry_table {
  std::int32_t wait0 = 0;
  std::int32_t wait1 = 0;
  std::int32_t wait2 = 0;
  std::int32_t max = 0;
};

// Where a job's transfers go, from the service's configuration.
struct transfer_settings {
  // A URL holding bucket_host is first fetched with cdn_host in its place. Empty: no rewrite.
  std::string bucket_host;
  std::string cdn_host;
  // Folder of the temporary files; empty: the system's temporary folder.
  boost::filesystem::path temp_folder;
};

// Bounds of one run, set by the owner before the job is queued; none by default. A body whose
// declared length, or whose bytes as they arrive, would take the output past max_bytes ends the
// run with too_large; a run still going max_duration_ms after it began, every attempt and retry
// wait included, ends with too_slow. A file output keeps reserve_bytes free on its file system,
// yet never more than a sixteenth of the file system's size (on a small disk the reserve would
// take it all), and room_after_bytes beside it: a run whose max_bytes (less what a resumed output
// holds; nothing with room_from_length) and room_after_bytes do not fit ends at once, before any
// request, with write_failed; so does one whose body, by the length the host declares, does not
// fit, and a transfer whose writing would leave less free. Such a run is refused for space
// (refused_for_space). The transfer itself is stopped, not checked afterwards.
struct transfer_limits {
  std::int64_t max_bytes = -1;        // -1: no bound
  std::int64_t max_duration_ms = -1;  // -1: no bound
  std::int64_t reserve_bytes = -1;    // -1: no bound
  // What the owner writes beside the output after the run (a decoded copy of it).
  std::int64_t room_after_bytes = 0;
  // True: before the request the output counts for nothing, only room_after_bytes does; the
  // output's room is counted at the length the host declares and as its bytes arrive. For an
  // output whose max_bytes lies far above what it usually holds.
  bool room_from_length = false;
};

class download_job : public util::shared_object<download_job> {
 public:
  explicit download_job(retry_table retries, transfer_settings settings = transfer_settings());
  ~download_job() override;

  // Every 500 ms of a transfer and once after a successful one.
  virtual void on_progress() {}
  // Once per run with the final status (download_status.h).
  virtual void on_complete(int /*status*/) {}
  // Once a second of a retry wait with the failure's code and the seconds left; then 0, 0.
  virtual void on_retry_countdown(int /*code*/, int /*seconds_left*/) {}

  void set_url(const std::string& url);
  std::string get_url();
  void set_temp_path(const boost::filesystem::path& path);
  boost::filesystem::path get_temp_path();
  void set_expected_size(std::int64_t size);
  void set_limits(const transfer_limits& limits);
  void cancel();
  bool is_cancelled() const;
  // total: the transfer's size when known, else the expected size.
  void get_progress(std::int64_t& done, std::int64_t& total);

  // Creates a fresh private temporary file (mode 0600, never an existing one) as the output.
  void open_temp_file();
  // Makes the output an in-memory body instead.
  void use_memory_output();
  void close_output();
  // The body of a memory download, after on_complete.
  std::string get_body();

  // One complete run; only the downloader's worker calls it.
  void execute_download();
  // Calls on_complete with the status unless this run has called it already (a run that threw).
  void ensure_completed(int status);
  // True when the last run ended with write_failed because its file system had not room for the
  // output beside the reserve, not because a write failed.
  bool refused_for_space() const;

 protected:
  // The space of the volume that holds the path (util::platform::get_volume_space; a test may
  // give its own). Throws when it cannot be read. Called on the worker.
  virtual util::platform::volume_space space_of(const boost::filesystem::path& path);

 private:
  class transfer;

  using clock = std::chrono::steady_clock;

  // False when the wait was cut short: cancelled, or the deadline came.
  bool _wait_before_retry(int code, clock::time_point deadline);
  // Empties the output, for a restart of the file.
  bool _restart_output();
  bool _write_output(const char* data, std::size_t size);
  // False (logged, and the run refused for space) when the file output's file system has not
  // room for bytes beside the reserve; true for a memory output, no reserve, or free space that
  // cannot be read.
  bool _has_room(std::int64_t bytes, std::int64_t reserve);
  void _complete(int status);

  const transfer_settings settings_;
  const retry_table retries_;
  const std::int64_t progress_period_ms_ = 500;
  const std::int64_t countdown_step_ms_ = 1000;

  util::rw_lock lock_;  // guards the fields below up to bytes_written_
  std::string url_;
  boost::filesystem::path temp_path_;
  std::int32_t stage_ = 0;
  std::int32_t retry_count_ = 0;
  std::int64_t now_ = 0;
  std::int64_t total_ = 0;
  std::int64_t expected_size_ = 0;
  transfer_limits limits_;
  bool first_size_recorded_ = false;
  std::int64_t first_size_ = 0;

  // The output; only the running transfer touches it.
  int file_ = -1;
  bool memory_output_ = false;
  std::string body_;
  std::int64_t bytes_written_ = 0;
  // The output's size at which the free space is read again while writing.
  std::int64_t next_room_check_ = 0;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> refused_for_space_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
};

}  // namespace vexo::downloader
