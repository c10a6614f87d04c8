/*
 * Installs, removes and looks up driver packages, each an entry in store.json that ties the native
 * path of the source INF to its published copy, oem<N>.inf. Installing reads and parses the INF
 * before taking the store's lock, then changes the entry and the copy under it. Removing takes the
 * reboot answer from the copy, deletes the copy and then drops the entry. Install and uninstall
 * requests are also noted in an in-process journal, apart from the store file.
 */
#include "winsys/driver_store.h"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <mutex>

#include "json_state_file.h"
#include "request_journal.h"
#include "winsys/inf_file.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

constexpr std::size_t request_limit = 10000;

request_journal& requests() {
  static request_journal instance(request_limit);
  return instance;
}

void record(const char* verb, const std::string& inf, std::uint32_t flags) {
  // The prefix, eight hex digits and the terminator need 11 bytes; flags of 4 are recorded as 0x4.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", flags);
  requests().add(std::string(verb) + " " + inf + " " + hex);
}

std::string folder() { return machine_root() + "/drivers"; }
std::string inf_folder() { return "C:\\Windows\\INF"; }

state_json& packages_of(state_json& document) {
  if (!document.contains("packages")) document["packages"] = state_json::array();
  return document["packages"];
}

// The largest size_t, which no array index reaches.
constexpr std::size_t none = static_cast<std::size_t>(-1);

// The index of the package installed from `inf`, or none.
std::size_t find(const state_json& packages, const std::string& inf) {
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // An exact comparison, so callers pass the path through native_path first, the form in which
    // install stores it. An entry without this member throws, which ends as ERROR_BADDB.
    if (packages[i].at("inf").get<std::string>() == inf) return i;
  }
  return none;
}

// The first free "oem<N>.inf" of the store.
std::string free_published_name(const state_json& packages) {
  // Gaps are filled first: with oem0 and oem2 in the store the answer is oem1. The name is a
  // Windows path and needs native_path before any file call.
  for (unsigned n = 0;; ++n) {
    const std::string name = inf_folder() + "\\oem" + std::to_string(n) + ".inf";
    bool taken = false;
    for (const state_json& package : packages) taken = taken || package.at("published").get<std::string>() == name;
    if (!taken) return name;
  }
}

}  // namespace

std::string driver_store_file() { return folder() + "/store.json"; }

std::uint32_t driver_package_get_path(const std::string& inf_path, std::string& store_path) {
  store_path.clear();
  state_json document;
  std::uint32_t code = read_state_file(driver_store_file(), document);
  if (code != ERROR_SUCCESS) return code;
  try {
    const state_json& packages = packages_of(document);
    const std::size_t index = find(packages, native_path(inf_path));
    if (index == none) return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;
    store_path = packages[index].at("published").get<std::string>();
  } catch (const state_json::exception&) {
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

std::uint32_t driver_package_install(const std::string& inf_path, std::uint32_t flags, bool& need_reboot) {
  need_reboot = false;
  // Noted before any check, so requests that fail are in the journal too.
  record("install", inf_path, flags);
  const std::string inf = native_path(inf_path);
  std::string text;
  if (!read_file(inf, text)) return last_error();
  inf_summary summary;
  // An INF that does not parse is refused here, before the store or the INF folder is touched.
  if (const std::uint32_t code = parse_inf(text, summary); code != ERROR_SUCCESS) return code;
  if (!make_folders(native_path(inf_folder()), 0755)) return last_error();
  return change_state_file(folder(), driver_store_file(), [&](state_json& document, bool& changed) -> std::uint32_t {
    state_json& packages = packages_of(document);
    // A source path already in the store keeps its entry and published name; installing again only
    // renews the flags and the copy's content.
    std::size_t index = find(packages, inf);
    if (index == none) {
      packages.push_back(state_json{{"inf", inf}, {"published", free_published_name(packages)}, {"flags", flags}});
      index = packages.size() - 1;
    }
    packages[index]["flags"] = flags;
    changed = true;
    if (!replace_file(native_path(packages[index].at("published").get<std::string>()), text, 0644)) return last_error();
    need_reboot = summary.reboot;
    return ERROR_SUCCESS;
  });
}

std::uint32_t driver_package_uninstall(const std::string& inf_path, std::uint32_t flags, bool& need_reboot) {
  need_reboot = false;
  record("uninstall", inf_path, flags);
  const std::string inf = native_path(inf_path);
  return change_state_file(folder(), driver_store_file(), [&](state_json& document, bool& changed) -> std::uint32_t {
    state_json& packages = packages_of(document);
    const std::size_t index = find(packages, inf);
    if (index == none) return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;
    const std::string copy = native_path(packages[index].at("published").get<std::string>());
    std::string text;
    inf_summary summary;
    // Must come before the unlink, since the answer is read from the published copy. A copy that
    // cannot be read or parsed means no reboot is asked for.
    need_reboot = read_file(copy, text) && parse_inf(text, summary) == ERROR_SUCCESS && summary.reboot;
    // A copy that is already gone counts as deleted, so its entry can still be removed.
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) return last_error();
    packages.erase(index);
    changed = true;
    return ERROR_SUCCESS;
  });
}

std::uint32_t list_driver_packages(std::vector<driver_package_entry>& packages) {
  packages.clear();
  state_json document;
  std::uint32_t code = read_state_file(driver_store_file(), document);
  if (code != ERROR_SUCCESS) return code;
  try {
    // An entry without flags is listed with 0, but one without its INF path or published name
    // fails the whole listing with ERROR_BADDB.
    for (const state_json& package : packages_of(document)) {
      packages.push_back({package.at("inf").get<std::string>(), package.at("published").get<std::string>(),
                          package.value("flags", 0u)});
    }
  } catch (const state_json::exception&) {
    packages.clear();
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

std::vector<std::string> driver_store_requests() { return requests().entries(); }

void clear_driver_store_requests() { requests().clear(); }

}  // namespace winsys
