#pragma once
// What the crash-reporting tests share: a case with its own machine root, temporary folder and
// report service (the kit's stand-in), front options pointing at them, feature flags the case
// sets, events caught by the front's hook, and the crash handlers this process runs. One test
// thread builds them; the hook may be fed from any thread.

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "crashkit/value.h"
#include "test_support.h"
#include "vexo/sentry/sentry.h"

namespace vexo::crash_reporting::test {

using crashkit::value;
using crashkit::test::event_of;

// What the front logs when the start-up finds no consent keeper.
inline constexpr char waiting_for_keeper[] =
    "No consent keeper serves /crash_reporting/status yet: waiting for the status it sends.\n";

// Child processes of this process whose executable has the file name.
inline std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || !crashkit::test::process_running(pid)) continue;
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
    if (length <= 0) continue;
    const std::string path(exe, static_cast<std::size_t>(length));
    if (path.substr(path.rfind('/') + 1) != name) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid()) {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

// Feature flags a case sets; any thread may read.
class feature_file {
 public:
  void set(const std::string& name, bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    flags_[name] = on;
  }
  bool get(const std::string& name, bool fallback) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = flags_.find(name);
    return found == flags_.end() ? fallback : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, bool> flags_;
};

// What the module logs under "global", recorded for a case's scope at Info and above.
class global_log : public ostrel::util::test::GlobalSink {
 public:
  global_log() : GlobalSink("global") {
    ostrel::util::GlobalLoggerMgr::Instance().Reset(ostrel::util::LoggerMgr::Info,
                                                    ostrel::util::LoggerMgr::All, 0, false,
                                                    "GlobalLoggerMgr", -1, 0xFFFFFFFFu);
  }
  bool contains(const std::string& message) {
    for (const auto& record : Written()) {
      if (record.message == message) return true;
    }
    return false;
  }
};

// What the front's hook received, as documents.
class hook_recorder {
 public:
  sentry::event_hook hook() {
    return [this](const char* json) {
      std::lock_guard<std::mutex> guard(mutex_);
      received_.push_back(value::parse(json));
    };
  }
  // The events (documents with an event id) received so far.
  std::vector<value> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<value> found;
    for (const value& each : received_) {
      if (each.is_object() && each.contains("event_id")) found.push_back(each);
    }
    return found;
  }
  std::vector<value> all() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<value> received_;
};

class sentry_test : public crashkit::test::report_test {
 protected:
  sentry_test() {
    temp_ = root_ / "tmp";
    mkdir(temp_.c_str(), 0700);
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  ~sentry_test() override {
    sentry::destroy();
    unsetenv("TMPDIR");
  }

  sentry_options options() const {
    sentry_options made;
    made.dsn = server_.dsn();
    made.handler_name = "crashkit_handler";
    made.release = "2021.6.1234";
    made.data_dir = root_ / "data";
    made.handler_path = crashkit::test::built_program("crashkit_handler");
    made.current_file = root_ / "state/current.json";
    made.next_file = root_ / "state/next.json";
    made.installation_file = root_ / "state/installation.json";
    made.settings_file = root_ / "settings/settings.db";
    return made;
  }

  sentry_services services() {
    sentry_services made;
    made.is_feature_enabled = [this](const std::string& name, bool fallback) {
      return features_.get(name, fallback);
    };
    made.machine_id = [] { return std::string("machine-0001"); };
    return made;
  }

  sentry* make_front(sentry::event_hook hook = nullptr) {
    return sentry::create(options(), std::move(hook), services());
  }
  sentry* make_front(const sentry_options& made, sentry::event_hook hook = nullptr) {
    return sentry::create(made, std::move(hook), services());
  }

  // The events delivered to the report service so far.
  std::vector<value> delivered_events() const {
    std::vector<value> found;
    for (const value& request : server_.delivered()) found.push_back(event_of(request));
    return found;
  }

  std::string temp_;
  feature_file features_;
};

}  // namespace vexo::crash_reporting::test
