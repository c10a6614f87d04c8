/*
 * A run is one loop in execute_download: each pass makes a transfer object for one attempt, and
 * libcurl calls back into it with progress and body bytes. The object judges the response at the
 * first bytes, then passes every accepted chunk through the size and free-space checks to
 * _write_output. The count bytes_written_ ties the attempts together: it is the offset to resume
 * from and the base of those checks, so it must match the output's real length. An output has to
 * be chosen, by open_temp_file or use_memory_output, before the run starts. Each way out of the
 * loop leads through the same clean-up, close and single completion call.
 */
#include "vexo/downloader/download_job.h"
#include "vexo/downloader/temp_file.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/downloader/download_status.h"
#include "vexo/util/periodic.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/rw_lock_guard.h"
#include "winsys/temp_path.h"

namespace vexo::downloader {

namespace fs = boost::filesystem;

namespace {

const char* const user_agent = "KeldaDownloader/1.0";
// While writing, the free space is read again after this many bytes, and must hold them too.
constexpr std::int64_t room_check_step = 1 << 20;
// The reserve takes at most this share of its volume: on a small disk it would leave no room at
// all for what plainly fits.
constexpr std::uint64_t reserve_share = 16;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// The test subtracts first so that it cannot overflow itself, which needs b to be zero or more.
// With a = int64_max - 5 and b = 10 the result is int64_max.
std::int64_t saturated_sum(std::int64_t a, std::int64_t b) { return a > int64_max - b ? int64_max : a + b; }

struct handle_cleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// In execute_download write_failed ends the run and the other codes lead to the retry check. An
// abort asked for by on_transfer_info falls under default, which is the final status of a
// cancelled run.
int status_of(CURLcode code) {
  switch (code) {
    case CURLE_FAILED_INIT:
      return download_status::init_failed;
    case CURLE_COULDNT_CONNECT:
      return download_status::connect_failed;
    case CURLE_PARTIAL_FILE:
      return download_status::partial_file;
    case CURLE_WRITE_ERROR:
      return download_status::write_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return download_status::timed_out;
    default:
      return download_status::failed;
  }
}

// The URL with the first occurrence of from replaced by to.
std::string accelerated(const std::string& url, const std::string& from, const std::string& to) {
  // Searching for an empty string would match at 0 and put the new host in front of the URL, hence
  // the test. With from "bucket" and to "cdn", "x.bucket/f" becomes "x.cdn/f"; an unchanged result
  // tells execute_download that there is nothing to fall back from.
  const std::size_t at = from.empty() ? std::string::npos : url.find(from);
  if (at == std::string::npos) return url;
  return url.substr(0, at) + to + url.substr(at + from.size());
}

// The time point ms milliseconds from now; none (the clock's end) for a negative or a far one.
std::chrono::steady_clock::time_point deadline_after(std::int64_t ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point now = clock::now();
  // The distance to the clock's end is compared before anything is added, because now plus a huge
  // ms would overflow the time point. Callers recognise "no deadline" by the value max().
  if (ms < 0 || ms >= std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count()) {
    return clock::time_point::max();
  }
  return now + std::chrono::milliseconds(ms);
}

}  // namespace

// One attempt: what libcurl's callbacks need, and what they learnt of the response.
class download_job::transfer {
 public:
  transfer(download_job& job, CURL* handle, std::int64_t resume_from, const transfer_limits& limits)
      : job_(job), handle_(handle), resume_from_(resume_from), limits_(limits) {}

  // libcurl takes plain function pointers, so the object comes back through the user pointer. Any
  // return value other than the number of bytes offered makes libcurl stop with CURLE_WRITE_ERROR.
  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    return static_cast<transfer*>(self)->_write(data, size * count);
  }

  // Runs inside curl_easy_perform, and writes under the lock because get_progress may read from
  // another thread. A total of 0 means libcurl does not know the size yet, so the last known one
  // stays. A non-zero return aborts the transfer, which is how cancel reaches a running one.
  static int on_transfer_info(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    download_job& job = static_cast<transfer*>(self)->job_;
    {
      util::writer_lock_guard guard(job.lock_);
      job.now_ = now;
      if (total > 0) job.total_ = total;
    }
    return job.is_cancelled() ? 1 : 0;
  }

  // The body was refused for passing the size bound.
  bool too_large() const { return too_large_; }

 private:
  size_t _write(const char* data, size_t size) {
    // The response is judged once per attempt, before its first byte can reach the output. The
    // restart has to precede the length check, which counts from bytes_written_: with 600 bytes
    // held, a bound of 1000 and a full body of 900, the check would otherwise see room for only
    // 400 and refuse.
    if (!checked_) {
      checked_ = true;
      long response = 0;
      curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response);
      // An error page is never part of the file.
      discard_ = !(response == 200 || (response == 206 && resume_from_ > 0));
      // The whole file again, although a part was asked for: start the output over.
      if (response == 200 && resume_from_ > 0 && !job_._restart_output()) return 0;
      // A body that says it is too long, or longer than the disk has room for, is refused before
      // any of it is written.
      curl_off_t length = -1;
      if (!discard_ && curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0) {
        if (_passes_bound(length) || !_has_room_for(length)) return 0;
        // A 206 that brings 400 bytes to an output of 600 gives 1000; after a restart it is the
        // declared length alone.
        end_ = saturated_sum(job_.bytes_written_, length);
      }
    }
    // Claiming the bytes as taken lets the transfer finish normally, so that execute_download can
    // act on the response code. Returning 0 would turn an error page into a final write failure.
    if (discard_) return size;
    if (_passes_bound(static_cast<std::int64_t>(size))) return 0;
    if (!_keeps_reserve(static_cast<std::int64_t>(size))) return 0;
    return job_._write_output(data, size) ? size : 0;
  }

  // True, and the body refused, when more bytes would take the output past the bound.
  bool _passes_bound(std::int64_t more) {
    // Written as a subtraction so that a huge declared length cannot overflow. With a bound of
    // 1000 and 600 written, 400 more pass and 401 are refused.
    if (limits_.max_bytes < 0 || more < 0 || more <= limits_.max_bytes - job_.bytes_written_) return false;
    too_large_ = true;
    return true;
  }

  // False, and the body refused as a write failure, when writing on would leave less free space
  // than the reserve and what the owner writes after the run.
  bool _keeps_reserve(std::int64_t more) {
    // Most chunks stop here, without asking the file system. The mark starts at 0, so the first
    // bytes of an output do cause a reading.
    if (limits_.reserve_bytes < 0 || job_.bytes_written_ + more <= job_.next_room_check_) return true;
    std::int64_t step = std::max(more, room_check_step);
    // No more than the output may still get: a file that fits exactly is not cut short.
    const std::int64_t end = end_ >= 0 ? end_ : limits_.max_bytes;
    // With 100000 bytes still to come, the step shrinks from 1048576 to 100000, and the next
    // reading is due only past that point. The step never falls below the chunk about to be
    // written.
    if (end >= 0) step = std::max(more, std::min(step, end - job_.bytes_written_));
    if (!_has_room_for(step)) return false;
    job_.next_room_check_ = job_.bytes_written_ + step;
    return true;
  }

  // Whether more bytes of the output and what the owner writes after the run fit beside the
  // reserve.
  bool _has_room_for(std::int64_t more) {
    if (limits_.reserve_bytes < 0) return true;
    return job_._has_room(saturated_sum(more, std::max<std::int64_t>(limits_.room_after_bytes, 0)),
                          limits_.reserve_bytes);
  }

  download_job& job_;
  CURL* const handle_;
  // Fixed when the attempt starts. bytes_written_ moves on as the body arrives, so it cannot tell
  // whether a range was asked for.
  const std::int64_t resume_from_;
  const transfer_limits limits_;
  bool checked_ = false;
  bool discard_ = false;
  std::int64_t end_ = -1;  // the output's size at the end of the body, once its length is known
  bool too_large_ = false;
};

download_job::download_job(retry_table retries, transfer_settings settings)
    : settings_(std::move(settings)), retries_(retries) {}

// A file that is already gone counts as removed, so an owner may rename the download away before
// the job is destroyed.
download_job::~download_job() {
  close_output();
  if (temp_path_.empty()) return;
  if (::unlink(temp_path_.c_str()) != 0 && errno != ENOENT) {
    VEXO_DOWNLOADER_LOG_ERROR("Downloader: Failed to remove download temp file '%s' with code %d\n",
                              temp_path_.c_str(), errno);
  }
}

void download_job::set_url(const std::string& url) {
  util::writer_lock_guard guard(lock_);
  url_ = url;
}

std::string download_job::get_url() {
  util::reader_lock_guard guard(lock_);
  return url_;
}

void download_job::set_temp_path(const fs::path& path) {
  util::writer_lock_guard guard(lock_);
  temp_path_ = path;
}

fs::path download_job::get_temp_path() {
  util::reader_lock_guard guard(lock_);
  return temp_path_;
}

void download_job::set_expected_size(std::int64_t size) {
  util::writer_lock_guard guard(lock_);
  expected_size_ = size;
}

void download_job::set_limits(const transfer_limits& limits) {
  util::writer_lock_guard guard(lock_);
  limits_ = limits;
}

void download_job::cancel() {
  {
    // The flag is set under the mutex of the retry wait. Otherwise a cancel that fell between the
    // waiter's test and its sleep would go unnoticed until the current step ended. Nothing clears
    // the flag, so a run begun afterwards makes no request.
    std::lock_guard<std::mutex> guard(wait_mutex_);
    cancelled_.store(true);
  }
  wake_.notify_all();
}

bool download_job::is_cancelled() const { return cancelled_.load(); }

void download_job::get_progress(std::int64_t& done, std::int64_t& total) {
  util::reader_lock_guard guard(lock_);
  total = total_ > 0 ? total_ : expected_size_;
  done = now_;
  // Scales the byte count by the current total over the size of the first finished transfer: now
  // 50, total 200 and first size 100 give 100. The arithmetic is in float, so large counts are
  // approximate.
  if (first_size_recorded_ && first_size_ > 0) {
    done = static_cast<std::int64_t>(static_cast<float>(now_) *
                                     (static_cast<float>(total) / static_cast<float>(first_size_)));
  }
}

void download_job::open_temp_file() {
  fs::path path;
  const int file = create_temp_file(settings_.temp_folder, path);
  if (file < 0) {
    // Saved at once, since the calls that build the message may change errno.
    const int error = errno;
    const fs::path folder = settings_.temp_folder.empty() ? fs::path(winsys::get_temp_path()) : settings_.temp_folder;
    VEXO_DOWNLOADER_LOG_ERROR("Downloader: Failed to create a temp file in '%s' with code %d\n", folder.c_str(), error);
  }
  util::writer_lock_guard guard(lock_);
  // An empty path after a failure keeps the destructor from removing anything and makes _has_room
  // skip its check.
  temp_path_ = file >= 0 ? path : fs::path();
  if (file_ < 0) {
    file_ = file;
  } else if (file >= 0) {
    ::close(file);
  }
  memory_output_ = false;
}

void download_job::use_memory_output() {
  memory_output_ = true;
  body_.clear();
}

void download_job::close_output() {
  util::writer_lock_guard guard(lock_);
  // Resetting the descriptor makes a second call harmless. The destructor calls this again after a
  // run, when the old number may already belong to another open file.
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

std::string download_job::get_body() {
  util::reader_lock_guard guard(lock_);
  return body_;
}

bool download_job::_write_output(const char* data, std::size_t size) {
  if (memory_output_) {
    util::writer_lock_guard guard(lock_);
    body_.append(data, size);
  } else {
    std::size_t left = size;
    // write may take only part of the data or be interrupted by a signal, so the loop goes on
    // until the whole chunk is out.
    while (left > 0) {
      const ssize_t written = file_ >= 0 ? ::write(file_, data, left) : -1;
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // Counted only once the whole chunk is stored. After a failure midway the file may be longer
  // than the count, which is why write_failed is final and empties the output instead of resuming.
  bytes_written_ += static_cast<std::int64_t>(size);
  return true;
}

util::platform::volume_space download_job::space_of(const fs::path& path) {
  return util::platform::get_volume_space(path);
}

bool download_job::_has_room(std::int64_t bytes, std::int64_t reserve) {
  const fs::path path = get_temp_path();
  if (memory_output_ || reserve < 0 || path.empty()) return true;
  util::platform::volume_space space;
  try {
    space = space_of(path);
  } catch (const std::exception& error) {
    VEXO_DOWNLOADER_LOG_WARNING("Downloader: the free space beside '%s' is not known: %s\n", path.c_str(),
                                error.what());
    // Unknown space does not refuse a download.
    return true;
  }
  // With a reserve of 4 GiB, a volume of 32 GiB keeps 2 GiB free, while one of 160 GiB keeps the
  // full 4 GiB.
  const std::uint64_t kept = std::min(static_cast<std::uint64_t>(reserve), space.size / reserve_share);
  // Both are below 2^63: their sum fits.
  if (space.available >= static_cast<std::uint64_t>(bytes) + kept) return true;
  VEXO_DOWNLOADER_LOG_WARNING("Downloader: too little free space for '%s': %lld more bytes would leave less than the "
                              "%llu kept free (%llu of %llu free)\n",
                              path.c_str(), static_cast<long long>(bytes), static_cast<unsigned long long>(kept),
                              static_cast<unsigned long long>(space.available),
                              static_cast<unsigned long long>(space.size));
  refused_for_space_.store(true);
  return false;
}

// Truncating does not move the file offset, so without the seek the next write would land at the
// old position and leave a gap of zeros before it. Clearing next_room_check_ makes the first new
// bytes read the free space again. The file must still be open.
bool download_job::_restart_output() {
  if (memory_output_) {
    util::writer_lock_guard guard(lock_);
    body_.clear();
  } else if (file_ < 0 || ::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) {
    return false;
  }
  bytes_written_ = 0;
  next_room_check_ = 0;
  return true;
}

void download_job::_complete(int status) {
  // Marked before the callback, so that ensure_completed does not report a second time if
  // on_complete throws.
  completed_.store(true);
  on_complete(status);
}

void download_job::ensure_completed(int status) {
  // The exchange tests and sets the flag in one step, so concurrent calls cannot both report.
  if (!completed_.exchange(true)) on_complete(status);
}

bool download_job::refused_for_space() const { return refused_for_space_.load(); }

bool download_job::_wait_before_retry(int code, clock::time_point deadline) {
  std::int32_t stage;
  {
    util::reader_lock_guard guard(lock_);
    stage = stage_;
  }
  // The stage stops at 2, so wait2 repeats: a table of 5, 10, 30 with max 4 waits 5, 10, 30 and 30
  // seconds.
  const std::int32_t wait = stage == 0 ? retries_.wait0 : stage == 1 ? retries_.wait1 : retries_.wait2;
  for (std::int32_t seconds_left = wait; seconds_left > 0; --seconds_left) {
    on_retry_countdown(code, seconds_left);
    const clock::time_point step_end = clock::now() + std::chrono::milliseconds(countdown_step_ms_);
    // Taken after the callback and released at the end of each round, so on_retry_countdown may
    // itself call cancel without a deadlock.
    std::unique_lock<std::mutex> guard(wait_mutex_);
    if (wake_.wait_until(guard, std::min(step_end, deadline), [this] { return is_cancelled(); })) return false;
    if (clock::now() >= deadline) return false;
  }
  on_retry_countdown(0, 0);
  util::writer_lock_guard guard(lock_);
  if (stage_ < 2) ++stage_;
  ++retry_count_;
  // Asked once more, because a cancel may arrive after the last step or when the wait is 0
  // seconds.
  return !is_cancelled();
}

void download_job::execute_download() {
  completed_.store(false);
  refused_for_space_.store(false);
  const std::string url = get_url();
  transfer_limits limits;
  {
    util::reader_lock_guard guard(lock_);
    limits = limits_;
  }
  const clock::time_point deadline = deadline_after(limits.max_duration_ms);
  if (limits.max_bytes >= 0) {
    // With a bound of 1000 and 600 bytes held, 400 are still to be found room for. The min keeps
    // the result from going negative when the output is already longer than the bound.
    const std::int64_t left =
        limits.room_from_length ? 0 : limits.max_bytes - std::min(bytes_written_, limits.max_bytes);
    const std::int64_t after = std::max<std::int64_t>(limits.room_after_bytes, 0);
    if (!_has_room(saturated_sum(left, after), limits.reserve_bytes)) {
      _complete(download_status::write_failed);
      return;
    }
  }
  const std::unique_ptr<CURL, handle_cleanup> handle(curl_easy_init());
  if (!handle) {
    VEXO_DOWNLOADER_LOG_WARNING("Downloader: Unable to initialize curl, cannot download from %s\n", url.c_str());
    _complete(download_status::init_failed);
    return;
  }
  const std::string accelerated_url = accelerated(url, settings_.bucket_host, settings_.cdn_host);
  bool is_accelerated = accelerated_url != url;
  if (is_accelerated) {
    VEXO_DOWNLOADER_LOG_DEBUG("Downloader: accelerated url -> %s -> %s\n", url.c_str(), accelerated_url.c_str());
  }
  std::string current = accelerated_url;
  int status = download_status::failed;
  for (;;) {
    if (is_cancelled()) break;
    if (clock::now() >= deadline) {
      status = download_status::too_slow;
      break;
    }
    VEXO_DOWNLOADER_LOG_DEBUG("Downloader: job url (%s)\n", current.c_str());
    CURL* const curl = handle.get();
    // Clears the options of the previous attempt but keeps the handle's open connections, so a
    // retry can reuse them. Every option must therefore be set again below.
    curl_easy_reset(curl);
    const std::int64_t resume_from = bytes_written_;
    // libcurl holds the address of this object during the transfer, so it must outlive
    // curl_easy_perform. A new one per attempt makes the response be judged afresh.
    transfer attempt(*this, curl, resume_from, limits);
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &transfer::on_transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Fewer than 20 bytes a second for 300 seconds ends the attempt as timed_out, which is
    // retried.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 20L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &transfer::on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resume_from));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several worker
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (deadline != clock::time_point::max()) {
      // Rounded up, and a millisecond more: libcurl must not give up before the deadline itself.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count() + 1;
      // At least 1, because libcurl reads 0 as no timeout at all.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left, 1)));
    }

    CURLcode result;
    {
      const std::unique_ptr<util::periodic> progress =
          util::periodic::create(progress_period_ms_, [this] { on_progress(); }, true);
      result = curl_easy_perform(curl);
    }

    // Tested before the result: this refusal also arrives as CURLE_WRITE_ERROR and would otherwise
    // be reported as write_failed.
    if (attempt.too_large()) {
      VEXO_DOWNLOADER_LOG_WARNING("Downloader: %s is larger than the %lld bytes it may have\n", current.c_str(),
                                  static_cast<long long>(limits.max_bytes));
      status = download_status::too_large;
      break;
    }
    int failure = download_status::failed;
    // The new attempt starts at 0 and asks for no range, so it does not fail this way again. It
    // costs neither a wait nor a retry.
    if (result == CURLE_RANGE_ERROR && bytes_written_ > 0) {
      // The server sends the whole file where a part was asked for: start it over at once.
      if (_restart_output()) continue;
      status = download_status::write_failed;
      break;
    }
    if (result != CURLE_OK) {
      failure = status_of(result);
      if (failure == download_status::write_failed) {
        status = failure;
        break;
      }
    } else {
      // libcurl is not told to fail on HTTP errors, so a 404 or 500 also arrives here as CURLE_OK
      // and has to be told apart by its code.
      long response = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
      curl_off_t downloaded = 0;
      const bool size_known = curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded) == CURLE_OK;
      {
        util::writer_lock_guard guard(lock_);
        if (size_known) {
          if (!first_size_recorded_) {
            first_size_recorded_ = true;
            first_size_ = downloaded;
          }
          total_ = downloaded;
        }
      }
      // Tested before the fallback, so these two codes end the run whichever host answered.
      if (response == 403 || response == 404) {
        VEXO_DOWNLOADER_LOG_WARNING("Downloader: download failed with %d\n", static_cast<int>(response));
        status = response == 403 ? download_status::forbidden : download_status::not_found;
        break;
      }
      const bool accepted = response == 200 || (response == 206 && resume_from > 0);
      if (accepted) {
        on_progress();
        status = download_status::ok;
        break;
      }
      // Happens at most once per run, without a wait or a counted retry. Bytes already stored
      // stay, and the plain URL resumes after them. Transport errors do not come here; they retry
      // the same URL.
      if (is_accelerated) {
        VEXO_DOWNLOADER_LOG_WARNING("Downloader: accelerated download failed with %d, trying un-accelerated\n",
                                    static_cast<int>(response));
        current = url;
        is_accelerated = false;
        continue;
      }
      VEXO_DOWNLOADER_LOG_WARNING("Downloader: download failed with %d\n", static_cast<int>(response));
    }
    // status still holds failed at this point, the code a cancelled run ends with.
    if (is_cancelled()) break;
    if (clock::now() >= deadline) {
      status = download_status::too_slow;
      break;
    }
    std::int32_t retries;
    {
      util::reader_lock_guard guard(lock_);
      retries = retry_count_;
    }
    // With max 3 the fourth failure ends the run, and with max 0 the first one does.
    if (retries_.max != -1 && retries + 1 > retries_.max) {
      status = download_status::retries_exhausted;
      break;
    }
    if (!_wait_before_retry(failure, deadline)) {
      // The wait returns false for a cancel as well as for the deadline; a cancel takes precedence
      // and leaves failed.
      if (!is_cancelled()) status = download_status::too_slow;
      break;
    }
  }
  if (status == download_status::too_slow) {
    VEXO_DOWNLOADER_LOG_WARNING("Downloader: %s took longer than the %lld ms it may take\n", current.c_str(),
                                static_cast<long long>(limits.max_duration_ms));
  }
  // A refused body leaves nothing behind; nor does one the disk had no room for.
  if (status == download_status::too_large || status == download_status::too_slow ||
      status == download_status::write_failed) {
    // Needs the open descriptor, so it comes before close_output. Other failures keep the bytes
    // they have stored.
    _restart_output();
  }
  // Closed before the callback, so the owner finds the file finished and no longer held open by
  // the job.
  close_output();
  _complete(status);
}

}  // namespace vexo::downloader
