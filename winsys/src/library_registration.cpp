/*
 * Keeps the books of regsvr32 calls without loading any library. run_regsvr32 adds the arguments
 * of each call to one JSON file and, when the call succeeds, updates the list of registered paths
 * in another. Its whole read, change and write runs under an exclusive lock file, so concurrent
 * callers do not lose each other's entries. The two query functions take no lock; they rely on
 * replace_file swapping a file whole.
 */
#include "winsys/library_registration.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "machine_files.h"
#include "winsys/machine_root.h"

namespace winsys {

namespace {

std::string folder() { return machine_root() + "/winsys"; }
std::string libraries_file() { return folder() + "/registered_libraries.json"; }
std::string calls_file() { return folder() + "/regsvr32_calls.json"; }

// The file's array member, or an empty array for a missing or unreadable file.
nlohmann::json read_array(const std::string& file, const char* member) {
  std::string bytes;
  if (!read_file(file, bytes)) return nlohmann::json::array();
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // check below. The next write then replaces the damaged file.
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object() || !document.contains(member) || !document[member].is_array()) {
    return nlohmann::json::array();
  }
  return document[member];
}

bool write_array(const std::string& file, const char* member, const nlohmann::json& array) {
  return replace_file(file, nlohmann::json{{member, array}}.dump(2), 0644);
}

// The exit code of the call, applied to the list of registered libraries.
int apply(const std::vector<std::string>& arguments, nlohmann::json& libraries) {
  bool unregister = false;
  std::vector<std::string> paths;
  for (const std::string& argument : arguments) {
    // Switches may stand anywhere among the arguments. Only /u and /s are known: another one
    // counts as a path, so "/i a.dll" makes two paths and ends as bad arguments.
    if (argument == "/u") {
      unregister = true;
    } else if (argument != "/s") {
      paths.push_back(argument);
    }
  }
  if (paths.size() != 1 || paths.front().empty()) return regsvr32_bad_arguments;
  struct stat status {};
  // Holds for /u too: a library whose file is gone cannot be unregistered. The path is used as
  // given, without native_path.
  if (::stat(paths.front().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return regsvr32_load_failed;
  const auto found = std::find(libraries.begin(), libraries.end(), paths.front());
  // Registering twice or unregistering an unlisted path changes nothing and still succeeds. Paths
  // are compared as text, so two spellings of one file are two entries.
  if (unregister && found != libraries.end()) libraries.erase(found);
  if (!unregister && found == libraries.end()) libraries.push_back(paths.front());
  return regsvr32_success;
}

}  // namespace

bool run_regsvr32(const std::vector<std::string>& arguments, int& exit_code) {
  if (!make_folders(folder(), 0755)) return false;
  const exclusive_file_lock lock(folder() + "/regsvr32.lock", 0644);
  if (!lock.held()) return false;
  nlohmann::json calls = read_array(calls_file(), "calls");
  calls.push_back(arguments);
  nlohmann::json libraries = read_array(libraries_file(), "libraries");
  const int code = apply(arguments, libraries);
  // The call is recorded whatever its exit code. If the second write fails, the record stays
  // although the function returns false, and exit_code is left untouched.
  if (!write_array(calls_file(), "calls", calls)) return false;
  if (code == regsvr32_success && !write_array(libraries_file(), "libraries", libraries)) return false;
  exit_code = code;
  return true;
}

std::vector<std::string> registered_libraries() {
  std::vector<std::string> result;
  for (const auto& entry : read_array(libraries_file(), "libraries")) {
    if (entry.is_string()) result.push_back(entry.get<std::string>());
  }
  return result;
}

std::vector<std::vector<std::string>> regsvr32_calls() {
  std::vector<std::vector<std::string>> result;
  for (const auto& call : read_array(calls_file(), "calls")) {
    std::vector<std::string> arguments;
    for (const auto& argument : call) {
      if (argument.is_string()) arguments.push_back(argument.get<std::string>());
    }
    result.push_back(std::move(arguments));
  }
  return result;
}

}  // namespace winsys
