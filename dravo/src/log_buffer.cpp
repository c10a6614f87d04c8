/*
 * Passes log records from the logging threads to one writer thread through a pair of rings, one of
 * fixed-size slots and one of text bytes. insert creates the buffer and its writer on first use;
 * put reserves room under a spin lock, copies the text outside it and then marks the slot ready.
 * The writer takes slots in order and hands them to output_to_file, and installs a larger buffer
 * once a third of either ring is in use. After shutdown, insert bypasses the rings and writes to
 * the file in the calling thread.
 */
#include "dravo/log_buffer.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dravo/xlog.h"
#include "state.h"
#include "text.h"

namespace dravo {

namespace {

constexpr std::uint64_t first_records = 30000;
constexpr std::uint64_t first_bytes = 3000000;
// Equal read and write positions mean an empty ring, so a ring must never fill up completely;
// these two margins keep the positions apart.
constexpr std::uint64_t free_bytes = 100;
constexpr std::uint64_t free_slots = 2;
constexpr auto idle_flush = std::chrono::seconds(10);

struct globals {
  // Records published but not yet written. The writer can finish one before its producer has
  // counted it, so the value may dip below zero for a moment; the type is signed and the tests
  // compare with exactly zero.
  std::atomic<std::int32_t> pending{0};
  std::thread writer;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<std::int64_t> overruns{0};
  std::shared_ptr<LogBuffer> current;  // atomic shared-pointer operations only
  std::vector<std::shared_ptr<LogBuffer>> retired;  // writer only
  std::atomic<bool> shut_down{false};
  std::mutex shutdown_mutex;  // one shutdown at a time

  ~globals();
};

globals& g() {
  static globals instance;
  return instance;
}

// The failure is reported only after file_mutex is released: reporting logs, and a direct write
// would lock that mutex again in output_to_file.
void flush_file(const char* place) {
  detail::state& s = detail::get_state();
  int error, close_error;
  {
    std::lock_guard<std::mutex> guard(s.file_mutex);
    if (s.file == nullptr || std::fflush(s.file) == 0) return;
    error = errno;
    close_error = detail::close_file_locked(s);
  }
  detail::report_file_failure("fflush", place, error, close_error);
}

}  // namespace

struct LogBuffer::slot {
  // Bytes left unused at the end of the byte ring before this record; nonzero means that its text
  // starts at offset 0.
  std::uint64_t skip = 0;
  std::uint64_t monotonic_us = 0;
  std::int64_t wall_us = 0;
  std::uint32_t thread_id = 0;
  std::uint32_t level = 0;
  std::uint64_t length = 0;
  std::atomic<std::uint32_t> state{1};  // 1 not ready, 0 ready to be written
};

class LogBuffer::spin_guard {
 public:
  // Acquire here pairs with release in the destructor, so the next holder sees the position its
  // predecessor stored.
  explicit spin_guard(std::atomic<std::uint32_t>& flag) : flag_(flag) {
    while (flag_.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  }
  ~spin_guard() { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t>& flag_;
};

// The thresholds are two thirds of each capacity, and growth starts when the used part reaches
// capacity minus threshold: with 30,000 slots, at 10,000 records.
LogBuffer::LogBuffer(std::uint64_t record_capacity, std::uint64_t byte_capacity)
    : record_capacity_(record_capacity),
      record_threshold_(record_capacity / 3 * 2),
      records_(new slot[record_capacity]),
      byte_capacity_(byte_capacity),
      byte_threshold_(byte_capacity / 3 * 2),
      bytes_(new char[byte_capacity]) {}

LogBuffer::~LogBuffer() = default;

LogBuffer::position LogBuffer::read_position() const {
  spin_guard guard(read_lock_);
  return read_;
}

LogBuffer::position LogBuffer::write_position() const {
  spin_guard guard(write_lock_);
  return write_;
}

void LogBuffer::usage(std::uint64_t& records, std::uint64_t& bytes) const {
  const position write = write_position();
  const position read = read_position();
  // Adding the capacity first keeps the unsigned difference from wrapping: write 10 and read
  // 29,990 of 30,000 give 20 records.
  records = (record_capacity_ + write.index - read.index) % record_capacity_;
  bytes = (byte_capacity_ + write.offset - read.offset) % byte_capacity_;
}

bool LogBuffer::insert(std::uint64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread_id, std::uint32_t level,
                       const char* tag, const char* function, const char* message, std::size_t message_length) {
  globals& gl = g();
  if (gl.shut_down.load()) {
    // Laid out as in the rings, cut to the line buffer's size with every part terminated.
    char text[1024];
    detail::lay_out_record(text, sizeof text, tag, function, std::string_view(message, message_length));
    output_to_file(monotonic_us, wall_us, thread_id, level, text);
    flush_file("insert");
    return true;
  }
  std::shared_ptr<LogBuffer> buffer = std::atomic_load(&gl.current);
  if (!buffer) {
    auto made = std::make_shared<LogBuffer>(first_records, first_bytes);
    std::shared_ptr<LogBuffer> expected;
    // Threads may race to create the first buffer. The one whose exchange succeeds starts the
    // writer; for a loser, expected now holds the winner's buffer.
    if (std::atomic_compare_exchange_strong(&gl.current, &expected, made)) {
      std::lock_guard<std::mutex> guard(gl.shutdown_mutex);
      gl.writer = std::thread(&LogBuffer::logthreadproc);
      buffer = made;
    } else {
      buffer = expected;
    }
  }
  if (!buffer->put(monotonic_us, wall_us, thread_id, level, tag, function, message, message_length)) return false;
  // Shutdown may have begun after the first test, and the writer may already be gone, so this
  // thread empties the rings itself.
  if (gl.shut_down.load()) {
    while (output_from_oldest_buffer()) {
    }
  }
  return true;
}

bool LogBuffer::put(std::uint64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread_id, std::uint32_t level,
                    const char* tag, const char* function, const char* message, std::size_t message_length) {
  const std::size_t tag_length = std::strlen(tag);
  const std::size_t function_length = std::strlen(function);
  // The 5 covers the two dashes around the tag and the three terminators.
  const std::uint64_t need = tag_length + function_length + message_length + 5;
  position write = write_position();
  std::uint64_t skip;
  position next;
  for (;;) {
    // A record's text is kept in one piece, so a tail that is too short is skipped. With 3,000,000
    // bytes, offset 2,999,950 and need 80, skip is 50 and the next offset becomes 80.
    skip = byte_capacity_ - write.offset < need ? byte_capacity_ - write.offset : 0;
    const position read = read_position();
    const std::uint64_t bytes_used = (byte_capacity_ + write.offset - read.offset) % byte_capacity_;
    const std::uint64_t slots_used = (record_capacity_ + write.index - read.index) % record_capacity_;
    if (bytes_used + skip + need + free_bytes >= byte_capacity_ || slots_used + free_slots >= record_capacity_) {
      g().overruns.fetch_add(1);
      return false;
    }
    // Must come before write_lock_ is taken, because it logs and can re-enter put. If that adds a
    // record, write_ has moved and the comparison below sends the loop round again.
    report_overruns();
    next = {(write.index + 1) % record_capacity_, (skip + byte_capacity_ + write.offset + need) % byte_capacity_};
    // Only the reservation is locked. If another thread moved write_ since it was sampled, the
    // room is worked out again from the new position.
    spin_guard guard(write_lock_);
    if (write_ == write) {
      write_ = next;
      break;
    }
    write = write_;
  }
  slot& record = records_[write.index];
  record.skip = skip;
  record.monotonic_us = monotonic_us;
  record.wall_us = wall_us;
  record.thread_id = thread_id;
  record.level = level;
  record.length = need;
  detail::lay_out_record(bytes_.get() + (skip != 0 ? 0 : write.offset), need, std::string_view(tag, tag_length),
                         std::string_view(function, function_length), std::string_view(message, message_length));
  // The release store publishes the fields and text written above; until then the writer sees 1
  // and leaves the slot alone.
  record.state.store(0, std::memory_order_release);
  globals& gl = g();
  gl.pending.fetch_add(1);
  gl.wake.notify_one();
  return true;
}

// False means empty. True means that a record was written or that the oldest one is reserved but
// still being filled, so the caller should try again.
bool LogBuffer::output_one() {
  const position read = read_position();
  if (read.index == write_position().index) return false;
  slot& record = records_[read.index];
  // Taking the ready mark claims the record and also resets the slot for its next use.
  if (record.state.exchange(1, std::memory_order_acq_rel) == 1) return true;
  output_to_file(record.monotonic_us, record.wall_us, record.thread_id, record.level,
                 bytes_.get() + (record.skip != 0 ? 0 : read.offset));
  g().pending.fetch_sub(1);
  const position next{(read.index + 1) % record_capacity_,
                      (record.length + record.skip + byte_capacity_ + read.offset) % byte_capacity_};
  // The read position moves only after the text has been written out; moving it earlier would let
  // a producer overwrite that text.
  spin_guard guard(read_lock_);
  read_ = next;
  return true;
}

bool LogBuffer::output_from_oldest_buffer() {
  globals& gl = g();
  std::shared_ptr<LogBuffer> buffer = std::atomic_load(&gl.current);
  if (buffer) {
    std::uint64_t records, bytes;
    buffer->usage(records, bytes);
    const bool records_full = records >= buffer->record_capacity_ - buffer->record_threshold_;
    const bool bytes_full = bytes >= buffer->byte_capacity_ - buffer->byte_threshold_;
    if (records_full || bytes_full) {
      report_overruns();
      // A ring that reached its limit triples and the other doubles: 10,000 waiting records with
      // few bytes lead from 30,000/3,000,000 to 90,000/6,000,000.
      auto larger = std::make_shared<LogBuffer>(buffer->record_capacity_ * (records_full ? 3 : 2),
                                                buffer->byte_capacity_ * (bytes_full ? 3 : 2));
      std::shared_ptr<LogBuffer> expected = buffer;
      if (std::atomic_compare_exchange_strong(&gl.current, &expected, larger)) {
        gl.retired.push_back(buffer);
        xLog("xlog", LevelInfo, "dravo::LogBuffer::output_from_oldest_buffer",
             "xLog enlarged buffer from %u/%u to %u/%u, currently using %u/%u",
             static_cast<unsigned>(buffer->record_capacity_), static_cast<unsigned>(buffer->byte_capacity_),
             static_cast<unsigned>(larger->record_capacity_), static_cast<unsigned>(larger->byte_capacity_),
             static_cast<unsigned>(records), static_cast<unsigned>(bytes));
      } else {
        xLog("xlog", LevelError, "dravo::LogBuffer::output_from_oldest_buffer", "xLog logbuffer update failed");
      }
      buffer = std::atomic_load(&gl.current);
    }
  }
  // The newest retired buffer stays even when empty, since a thread that loaded the pointer before
  // the exchange may still put a record there.
  while (gl.retired.size() > 1) {
    if (gl.retired.front()->output_one()) break;
    std::uint64_t records, bytes;
    gl.retired.front()->usage(records, bytes);
    xLog("xlog", LevelInfo, "dravo::LogBuffer::output_from_oldest_buffer",
         "xLog deleting old log buffer containing %u/%u", static_cast<unsigned>(records),
         static_cast<unsigned>(bytes));
    gl.retired.erase(gl.retired.begin());
  }
  if (gl.retired.size() == 1 && gl.retired.front()->output_one()) return true;
  return buffer && buffer->output_one();
}

// Holds gl.mutex except while waiting. It can still log from here, because insert and put do not
// take that mutex.
void LogBuffer::logthreadproc() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  globals& gl = g();
  bool flushed = false;
  std::unique_lock<std::mutex> lock(gl.mutex);
  for (;;) {
    // Leaves only when nothing is pending, so records published before shutdown still reach the
    // file.
    if (gl.shut_down.load() && gl.pending.load() == 0) break;
    if (output_from_oldest_buffer()) continue;
    // False after ten seconds with nothing to do, which is when the file is flushed; a busy writer
    // does not flush here.
    if (gl.wake.wait_for(lock, idle_flush, [&] { return gl.shut_down.load() || gl.pending.load() != 0; })) continue;
    flush_file("logthreadproc");
    if (!flushed) {
      flushed = true;
      xLog("xlog", LevelInfo, "dravo::LogBuffer::logthreadproc", "First flush");
    }
  }
  xLog("xlog", LevelInfo, "dravo::LogBuffer::logthreadproc", "log thread exiting");
}

void LogBuffer::report_overruns() {
  globals& gl = g();
  if (gl.overruns.load() == 0) return;
  // The counter is cleared before logging so that the nested call made through put finds zero and
  // returns.
  const std::int64_t lost = gl.overruns.exchange(0);
  if (lost == 0) return;
  if (!xLog("xlog", LevelError, "dravo::LogBuffer::report_overruns",
            "xLog overrun detected by reader, lost %d messages around this time", static_cast<int>(lost))) {
    // A refused report puts its count back. The report was counted as lost too, so 5 lost messages
    // become 6.
    gl.overruns.fetch_add(lost);
  }
}

void LogBuffer::shutdown() { shutdown_as("dravo::LogBuffer::shutdown"); }
void LogBuffer::shutdown2() { shutdown_as("dravo::LogBuffer::shutdown2"); }

void LogBuffer::shutdown_as(const char* function) {
  globals& gl = g();
  std::lock_guard<std::mutex> serial(gl.shutdown_mutex);
  if (gl.shut_down.load()) {
    xLog("xlog", LevelInfo, function, "already shut down");
    return;
  }
  // Set before the first message below: with the flag set, insert writes directly and never
  // reaches the branch that locks shutdown_mutex, which this thread already holds.
  gl.shut_down.store(true);
  xLog("xlog", LevelInfo, function, "_shutdown set to true");
  { std::lock_guard<std::mutex> sync(gl.mutex); }
  xLog("xlog", LevelInfo, function, "notifying logging thread of shutdown");
  // Having just passed through gl.mutex, this thread knows that the writer is waiting, or will see
  // the flag at its next test, so the wake-up cannot fall between its test and its wait.
  gl.wake.notify_all();
  if (gl.writer.joinable()) {
    xLog("xlog", LevelInfo, function, "joining log thread");
    gl.writer.join();
  }
  xLog("xlog", LevelInfo, function, "freeing tag info");
  detail::get_state().set_tags(nullptr);
  xLog("xlog", LevelInfo, function, "logging is now direct to file, all tags enabled");
  // Messages refused after the last report are counted now that nothing can refuse one.
  report_overruns();
}

bool detail::log_buffer_shut_down() { return g().shut_down.load(); }

namespace {

// Shutdown joins the writer before the members are destroyed; destroying a thread that is still
// joinable would end the process.
globals::~globals() {
  xLog("xlog", LevelInfo, "dravo::LogBuffer::Globals::~Globals", "%s", "");
  LogBuffer::shutdown();
  retired.clear();
  std::atomic_store(&current, std::shared_ptr<LogBuffer>());
}

}  // namespace

}  // namespace dravo
