#pragma once
// The record rings between the threads that log and the log file: a record and its text are
// copied into a pair of rings, and one lowest-priority writer thread drains them into the file,
// flushing it after ten idle seconds. Producers never wait for the file and take only two short
// spin locks; when the rings are full the message is refused and counted, and the loss is logged
// later. A ring that reaches a third of its capacity is replaced by a larger one while the old
// one drains. After shutdown every record is written and flushed by the thread that logs it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dravo {

class LogBuffer {
 public:
  LogBuffer(std::uint64_t record_capacity, std::uint64_t byte_capacity);
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Hands one record to the current buffer (the first call makes it and starts the writer).
  // False when it was refused.
  static bool insert(std::uint64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread_id,
                     std::uint32_t level, const char* tag, const char* function, const char* message,
                     std::size_t message_length);
  // Writes at most a few records; true when there may be more work. Writer thread only (or,
  // after shutdown, the thread that logs).
  static bool output_from_oldest_buffer();
  static void logthreadproc();
  // Logs how many messages were refused since the last report.
  static void report_overruns();
  // Drains and stops the writer; final. shutdown2 is the same, logged under its own name.
  static void shutdown();
  static void shutdown2();

  std::uint64_t record_capacity() const { return record_capacity_; }
  std::uint64_t byte_capacity() const { return byte_capacity_; }
  // Slots and bytes in use now.
  void usage(std::uint64_t& records, std::uint64_t& bytes) const;

 private:
  struct slot;
  struct position {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    bool operator==(const position& other) const { return index == other.index && offset == other.offset; }
  };
  class spin_guard;

  static void shutdown_as(const char* function);
  // Copies the record into this buffer; false when the rings lack room.
  bool put(std::uint64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread_id, std::uint32_t level,
           const char* tag, const char* function, const char* message, std::size_t message_length);
  // Writes the oldest record; false when the buffer is empty, true when one was written or the
  // oldest is still being filled.
  bool output_one();
  position read_position() const;
  position write_position() const;

  const std::uint64_t record_capacity_;
  const std::uint64_t record_threshold_;
  const std::unique_ptr<slot[]> records_;
  const std::uint64_t byte_capacity_;
  const std::uint64_t byte_threshold_;
  const std::unique_ptr<char[]> bytes_;
  mutable std::atomic<std::uint32_t> read_lock_{0};
  position read_;
  mutable std::atomic<std::uint32_t> write_lock_{0};
  position write_;
};

// Writes one record to the log file as one line per line of its message.
void output_to_file(std::uint64_t monotonic_us, std::int64_t wall_us, std::uint32_t thread_id, std::uint32_t level,
                    const char* record_text);

}  // namespace dravo
