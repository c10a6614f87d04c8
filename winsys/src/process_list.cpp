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

// The parent id from /proc/<pid>/stat: the fourth field, after the name in parentheses (which
// may itself hold spaces and parentheses). False also for a process that ends meanwhile.
bool read_parent(const std::string& folder, std::uint32_t& parent) {
  std::string stat;
  if (!read_file(folder + "/stat", stat)) return false;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(stat.c_str() + close + 4, &end, 10);
  if (end == stat.c_str() + close + 4) return false;
  parent = static_cast<std::uint32_t>(value);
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

bool terminate_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    errno = ESRCH;
    return false;
  }
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace winsys
