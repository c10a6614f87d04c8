#pragma once
// The process-wide feature flags: named booleans read once at start-up from the "features.cfg"
// files in the folders above the executable's folder, asked with a default by every module.
// Any thread may query at any time (one mutex guards the maps); loading runs on the program
// entry's thread into the installed instance (one is installed when none exists).

#include <cstdint>
#include <istream>
#include <map>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vexo/util/singleton.h"

namespace vexo::util::feature_flags {

class features : public singleton<features> {
 public:
  features() = default;
  ~features() override = default;

  void set(const std::string& name, bool value);
  // The flag's value, else the default; every call is counted, also for unknown names.
  bool is_enabled(const std::string& name, bool default_value);
  bool has(const std::string& name);
  std::map<std::string, bool> get_all();
  std::map<std::string, std::int32_t> get_query_counts();

  // Loads every file of that name in the folders above the executable's folder (not in it).
  // The file nearest the root wins; within a file the later line wins.
  static void load(const std::string& file_name);
  // Loads the file of that name in the folder, then, when recursive, in each parent up to the
  // root. Only absolute folders are searched. A file is honoured only when it is a regular file
  // (not a link) owned by root or by this process's user and writable by nobody else; any
  // other file is logged and ignored.
  static void load_folder(const boost::filesystem::path& folder, const std::string& file_name,
                          bool recursive);
  // Sets every line of the form "key = value" (case-insensitive, whole line) on the instance;
  // other lines, and lines longer than 1 KiB, are ignored.
  static void parse(std::istream& text);
  static void parse_string(const std::string& text);
  // "true", "1", "yes" and "on" in any case give true, anything else false.
  static bool parse_bool(const std::string& value);

 private:
  std::map<std::string, bool> flags_;
  std::map<std::string, std::int32_t> query_counts_;
  std::mutex mutex_;
};

}  // namespace vexo::util::feature_flags
