/*
 * Decides which strings count as depot names, build ids, macs and staging folder names. The first
 * three admit neither dots nor slashes, so an accepted value is a single plain path component. The
 * staging model and its recogniser share one suffix and so stay in step.
 */
#include "vexo/pipeline/names.h"

#include <algorithm>

namespace vexo::pipeline {

namespace {

// Plain range checks keep the result independent of the locale and are well defined for negative
// char values.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// After "." and the depot's name.
const char staging_suffix[] = "-%%%%-%%%%";

}  // namespace

bool is_depot_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
  });
}

bool is_build_id(const std::string& build_id) {
  return !build_id.empty() && std::all_of(build_id.begin(), build_id.end(), is_ascii_digit);
}

bool is_mac(const std::string& mac) {
  return mac.size() == 64 && std::all_of(mac.begin(), mac.end(), is_hex_digit);
}

std::string staging_folder_model(const std::string& depot_name) { return "." + depot_name + staging_suffix; }

// For ".core-0a1b-22cf", 15 characters less the suffix's 10 give at = 5, and the name between is
// "core". The shortest match has 12 characters.
bool is_staging_folder_name(const std::string& name) {
  const std::string suffix = staging_suffix;
  if (name.size() < 1 + suffix.size() + 1 || name.front() != '.') return false;
  const std::size_t at = name.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = name[at + i];
    // Each % stands for one digit or lowercase a to f; the dashes must match exactly.
    if (suffix[i] == '%' ? !is_ascii_digit(c) && !(c >= 'a' && c <= 'f') : c != suffix[i]) return false;
  }
  return is_depot_name(name.substr(1, at - 1));
}

}  // namespace vexo::pipeline
