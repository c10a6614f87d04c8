#include "vexo/util/feature_flags/features.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <string_view>

#include <boost/filesystem/operations.hpp>

#include "../log.h"
#include "vexo/util/platform/folders.h"

namespace vexo::util::feature_flags {

namespace fs = boost::filesystem;

namespace {

// The regular expression engine recurses per character; longer lines are no definitions anyway.
constexpr std::size_t max_line_length = 1024;

// The file's text when it is a regular file that only root or this process's user can change;
// false (after a warning) for any other entry.
bool read_trusted_file(const fs::path& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    VEXO_UTIL_LOG_WARNING("Ignoring feature file %s: cannot be opened, errno: %d\n", path.string().c_str(), errno);
    return false;
  }
  struct stat info {};
  bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                 (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!trusted) {
    VEXO_UTIL_LOG_WARNING("Ignoring feature file %s: not a regular file of root or this user, or writable by others\n",
                          path.string().c_str());
  } else {
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    if (count < 0) {
      VEXO_UTIL_LOG_WARNING("Ignoring feature file %s: read failed, errno: %d\n", path.string().c_str(), errno);
      trusted = false;
    }
  }
  ::close(fd);
  return trusted;
}

}  // namespace

void features::set(const std::string& name, bool value) {
  std::lock_guard<std::mutex> guard(mutex_);
  flags_[name] = value;
}

bool features::is_enabled(const std::string& name, bool default_value) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++query_counts_[name];
  const auto found = flags_.find(name);
  return found != flags_.end() ? found->second : default_value;
}

bool features::has(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  return flags_.count(name) != 0;
}

std::map<std::string, bool> features::get_all() {
  std::lock_guard<std::mutex> guard(mutex_);
  return flags_;
}

std::map<std::string, std::int32_t> features::get_query_counts() {
  std::lock_guard<std::mutex> guard(mutex_);
  return query_counts_;
}

void features::load(const std::string& file_name) {
  load_folder(platform::get_executable_directory().parent_path(), file_name, true);
}

void features::load_folder(const fs::path& folder, const std::string& file_name, bool recursive) {
  // Walk from the folder up to the root; a relative folder would resolve against the current one.
  for (fs::path current = folder; !current.empty() && current.is_absolute(); current = current.parent_path()) {
    const fs::path file = current / fs::path(file_name);
    // Throws for a failure other than a missing entry, which ends the load.
    if (fs::exists(fs::symlink_status(file))) {
      std::string text;
      if (read_trusted_file(file, text)) parse_string(text);
    }
    if (!recursive) break;
  }
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_key_end(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_key_inner(char c) { return is_key_end(c) || c == ' ' || c == '.' || c == '_'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// "<key> = <switch>": a key of at least two characters that starts and ends with a letter or
// digit and holds only those, spaces, dots and underscores; a switch word in any case. Parsed by
// hand so that no line of a file can make the parser recurse deeply.
bool parse_line(std::string_view line, std::string& key, std::string& value) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view name = line.substr(0, equals);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.size() < 2 || !is_key_end(name.front()) || !is_key_end(name.back())) return false;
  if (!std::all_of(name.begin(), name.end(), is_key_inner)) return false;
  std::string word(trim(line.substr(equals + 1)));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const words[] = {"0", "1", "false", "true", "off", "on", "yes", "no"};
  if (std::find(std::begin(words), std::end(words), word) == std::end(words)) return false;
  key.assign(name);
  value = std::move(word);
  return true;
}

}  // namespace

void features::parse(std::istream& text) {
  features& instance = *features::instance();
  std::string line, key, value;
  while (std::getline(text, line, '\n')) {
    if (line.size() > max_line_length) continue;
    if (parse_line(line, key, value)) instance.set(key, parse_bool(value));
  }
}

void features::parse_string(const std::string& text) {
  std::istringstream stream(text);
  parse(stream);
}

bool features::parse_bool(const std::string& value) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

}  // namespace vexo::util::feature_flags
