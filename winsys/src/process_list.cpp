/*
 * Lists, describes and ends processes by reading /proc and sending signals. Processes may end
 * between any two reads, so the snapshot skips an entry whose parent cannot be read and falls back
 * to the command line when the executable link cannot be. The single-process functions report
 * failure by returning false.
 */
#include "winsys/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "machine_files.h"

namespace winsys {
namespace {

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_link(const std::string& link, std::string& target) {
  // readlink() adds no terminator and cuts a longer target at 4096 bytes, so the buffer is cut to
  // the returned size.
  std::string buffer(4096, '\0');
  const ssize_t size = ::readlink(link.c_str(), &buffer[0], buffer.size());
  if (size < 0) return false;
  buffer.resize(static_cast<std::size_t>(size));
  // An executable replaced or removed since it started still names the process.
  static constexpr char deleted[] = " (deleted)";
  if (buffer.size() > sizeof deleted - 1 &&
      buffer.compare(buffer.size() - (sizeof deleted - 1), sizeof deleted - 1, deleted) == 0) {
    buffer.resize(buffer.size() - (sizeof deleted - 1));
  }
  target = buffer;
  return true;
}

// Field `number` of /proc/<pid>/stat as proc(5) counts them (3 or later: those after the name in
// parentheses, which may itself hold spaces and parentheses). False also for a process that ends
// meanwhile.
bool read_stat_field(const std::string& folder, int number, unsigned long long& value) {
  std::string stat;
  if (!read_file(folder + "/stat", stat)) return false;
  // The search runs from the end because the name may itself contain ")".
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return false;
  // `at` starts on the end of field 2, and each step moves it to the space before the next field.
  // For field 4 of "7 (a b) S 1" two steps reach the space before "1".
  for (int field = 2; field < number; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return false;
  }
  char* end = nullptr;
  value = std::strtoull(stat.c_str() + at + 1, &end, 10);
  // False when no digits were read.
  return end != stat.c_str() + at + 1;
}

bool read_parent(const std::string& folder, std::uint32_t& parent) {
  unsigned long long value = 0;
  if (!read_stat_field(folder, 4, value)) return false;
  parent = static_cast<std::uint32_t>(value);
  return true;
}

// When the machine started, in seconds since 1970: the "btime" line of /proc/stat.
bool boot_time(unsigned long long& seconds) {
  std::string stat;
  if (!read_file("/proc/stat", stat)) return false;
  // The leading newline matches "btime" only at the start of a line; the number follows the 7
  // characters searched for.
  const std::size_t line = stat.find("\nbtime ");
  if (line == std::string::npos) {
    errno = ENODATA;
    return false;
  }
  seconds = std::strtoull(stat.c_str() + line + 7, nullptr, 10);
  return true;
}

}  // namespace

std::vector<process_entry> process_snapshot() {
  std::vector<process_entry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const unsigned long pid = std::strtoul(name.c_str(), nullptr, 10);
    if (pid == 0) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    process_entry process;
    process.pid = static_cast<std::uint32_t>(pid);
    if (!read_parent(folder, process.parent_pid)) continue;
    std::string path;
    if (!read_link(folder + "/exe", path)) {
      // The first command-line word; nothing when the process ended meanwhile.
      if (!read_file(folder + "/cmdline", path)) path.clear();
      // The words in cmdline are separated by zero bytes, so cutting at the first one keeps only
      // the program's own word. An empty cmdline, as kernel threads have, leaves exe_file empty
      // but the process is still listed.
      path.resize(std::strlen(path.c_str()));
    }
    process.exe_file = file_name_of(path);
    processes.push_back(std::move(process));
  }
  ::closedir(proc);
  std::sort(processes.begin(), processes.end(),
            [](const process_entry& a, const process_entry& b) { return a.pid < b.pid; });
  return processes;
}

bool process_image_path(std::uint32_t pid, std::string& path) {
  return read_link("/proc/" + std::to_string(pid) + "/exe", path);
}

bool process_creation_time(std::uint32_t pid, std::int64_t& milliseconds) {
  unsigned long long ticks = 0, boot = 0;
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (!read_stat_field("/proc/" + std::to_string(pid), 22, ticks) || !boot_time(boot) || hertz <= 0) return false;
  // Field 22 counts clock ticks since boot. With 100 ticks a second, 250 ticks give 250 * 1000 /
  // 100 = 2500 ms, added to the boot time in milliseconds.
  milliseconds = static_cast<std::int64_t>(boot * 1000 + ticks * 1000 / static_cast<unsigned long long>(hertz));
  return true;
}

bool terminate_process(std::uint32_t pid) {
  // kill() takes 0 and negative numbers as process groups. A pid above INT32_MAX would turn
  // negative in pid_t, so both are answered as "no such process".
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    errno = ESRCH;
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace winsys
