#pragma once
// A stand-in's state kept as one JSON document in a file under the machine root, changed
// under a lock file beside it and replaced whole, so threads and processes share it. Private
// to the library; no state, any thread.

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "machine_files.h"
#include "winsys/errors.h"

namespace winsys {

using state_json = nlohmann::ordered_json;

// The document; an empty object when the file does not exist, ERROR_BADDB when it is not JSON.
inline std::uint32_t read_state_file(const std::string& file, state_json& document) {
  std::string text;
  if (!read_file(file, text)) {
    if (errno != ENOENT) return last_error();
    document = state_json::object();
    return ERROR_SUCCESS;
  }
  document = state_json::parse(text, nullptr, false);
  return document.is_discarded() || !document.is_object() ? static_cast<std::uint32_t>(ERROR_BADDB) : ERROR_SUCCESS;
}

// Runs change(document, changed) -> code under the lock and stores the document when changed.
// A document whose members have the wrong form reads as ERROR_BADDB.
template <typename Change>
std::uint32_t change_state_file(const std::string& folder, const std::string& file, Change change) {
  if (!make_folders(folder, 0755)) return last_error();
  const exclusive_file_lock lock(file + ".lock", 0644);
  if (!lock.held()) return last_error();
  state_json document;
  std::uint32_t code = read_state_file(file, document);
  if (code != ERROR_SUCCESS) return code;
  bool changed = false;
  try {
    code = change(document, changed);
  } catch (const state_json::exception&) {
    return ERROR_BADDB;
  }
  if (!changed) return code;
  return replace_file(file, document.dump(2) + "\n", 0644) ? code : last_error();
}

}  // namespace winsys
