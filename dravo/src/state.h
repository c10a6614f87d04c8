#pragma once
// The logger's process-wide state: the switches (atomics, read by any thread without a lock), the
// tag sets (replaced whole, read through a shared pointer), and the log file with what its lines
// carry (guarded by file_mutex). Created on first use; lives until the process exits.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace dravo::detail {

struct tag_sets {
  std::set<std::string> enabled;
  std::set<std::string> disabled;
};

// Built-in settings.
constexpr std::uint32_t default_console_level = 1;
constexpr std::uint32_t default_output_mask = 6;
constexpr std::uint32_t default_tag_level = 3;
constexpr std::uint32_t default_file_level = 4;

enum : std::uint32_t { output_stdout = 1, output_debugger = 2, output_file = 4 };

struct state {
  std::atomic<bool> enabled{false};
  std::atomic<std::uint32_t> console_level{default_console_level};
  std::atomic<std::uint32_t> output_mask{default_output_mask};
  std::atomic<std::uint32_t> tag_level{default_tag_level};
  std::atomic<std::uint32_t> file_level{default_file_level};
  std::atomic<bool> restrict_mode{true};
  // Set once the lazy initialisation has finished.
  std::atomic<bool> initialised{false};
  std::mutex init_mutex;

  std::shared_ptr<const tag_sets> tags() const { return std::atomic_load(&tags_); }
  void set_tags(std::shared_ptr<const tag_sets> tags) { std::atomic_store(&tags_, std::move(tags)); }

  std::mutex file_mutex;
  FILE* file = nullptr;
  std::string file_path;
  std::uint32_t process_id = 0;
  std::string process_name;

 private:
  std::shared_ptr<const tag_sets> tags_;
};

state& get_state();

// Closes the log file after a failed stdio call (file_mutex held); the errno of the close, or 0.
int close_file_locked(state& s);
// Logs a failed stdio call on the log file (file_mutex not held).
void report_file_failure(const char* operation, const char* place, int error, int close_error);

// True once the record buffer has shut down for good.
bool log_buffer_shut_down();

// The calling thread's id.
std::uint32_t current_thread_id();

}  // namespace dravo::detail
