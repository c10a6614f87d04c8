// The uninstallation road: the product's processes asked to stop, then its services, agents,
// libraries, driver packages, files, folders, links and product entry removed as the record
// lists them, deepest first, leaving what the installer did not put there.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "ostrel/util/GUID.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/windows_services.h"
#include "vexo/pipeline/environment.h"
#include "vexo/util/platform/processes.h"
#include "vexo/util/platform/system.h"
#include "vexo/util/process_control.h"
#include "vexo/util/registry_key.h"
#include "vexo/util/rw_lock_guard.h"
#include "vexo/util/uuid.h"
#include "winsys/tick_clock.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

// One allowance for all programs together, not for each of them.
constexpr std::uint32_t wait_budget_ms = 10000;
constexpr const char* temperature_service = "NIMBRATemperatureService";

// Saves the record after a change, but at most about once a second while many files go, and
// whenever flush is called: an interrupted run loses at most a second of progress.
class record_saver {
 public:
  explicit record_saver(installer& owner) : owner_(owner) {}
  // Saving on destruction keeps the last changes even when the owning function returns early.
  ~record_saver() { flush(); }
  record_saver(const record_saver&) = delete;
  record_saver& operator=(const record_saver&) = delete;

  void changed() {
    pending_ = true;
    if (std::chrono::steady_clock::now() - last_ >= std::chrono::seconds(1)) flush();
  }
  void flush() {
    if (!pending_) return;
    owner_._save_installation_file();
    pending_ = false;
    last_ = std::chrono::steady_clock::now();
  }

 private:
  installer& owner_;
  bool pending_ = false;
  // The clock starts at construction, so the first change is saved at once only when a second has
  // already gone by.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Deletes a file, a link, or a folder that is empty; a missing path counts as deleted.
bool delete_entry(const fs::path& path, std::string& message) {
  // unlink removes a link itself and not what it points to. For a folder it fails with EISDIR or
  // EPERM, depending on the system, and only then is rmdir tried, which refuses a folder that
  // still has content.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if ((errno == EISDIR || errno == EPERM) && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) return true;
  message = std::strerror(errno);
  return false;
}

// Whether the name ends the way renamed_path makes it: a dot and a lower-case UUID text.
bool is_renamed_by_us(const std::string& path) {
  static constexpr std::string_view form = "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx";
  // The form has 36 characters, so a path needs at least 38: one or more before the dot, the dot,
  // and the UUID text.
  if (path.size() < form.size() + 2 || path[path.size() - form.size() - 1] != '.') return false;
  const std::string_view tail = std::string_view(path).substr(path.size() - form.size());
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = tail[i];
    // An x in the form stands for a lower-case hex digit; the dashes and the 4 must match exactly.
    // Upper-case digits are refused.
    const bool ok = form[i] == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : c == form[i];
    if (!ok) return false;
  }
  return true;
}

bool is_non_empty_folder(const std::string& path) {
  boost::system::error_code error;
  // symlink_status does not follow links, so a link to a full folder is not taken for a folder,
  // and delete_entry may remove the link.
  return fs::is_directory(fs::symlink_status(path, error)) && !fs::is_empty(path, error);
}

// Counts the path's elements: "/opt/app" gives 3, for the root, "opt" and "app".
// _uninstall_folders uses it only to compare paths with each other.
std::size_t depth(const std::string& text) {
  const fs::path path(text);
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

// The UUID takes the place of the extension: "/a/tool.dll" becomes "/a/tool." plus the UUID text.
// The folder stays the same, so the rename does not cross file systems. is_renamed_by_us checks
// for this very ending, so the two must change together.
fs::path renamed_path(const fs::path& path) {
  fs::path renamed = path;
  renamed.replace_extension();
  renamed += "." + util::random_uuid();
  return renamed;
}

// Works in a fixed order: lock and reload the record, stop the programs, remove services,
// unregister libraries and handle drivers, and only then delete from disk. Failures along the way
// are mostly logged and passed over, and entries for files or folders that could not be removed
// stay in the record for a later run.
void installer::uninstall() {
  const util::writer_lock_guard guard(*this);
  std::vector<std::unique_ptr<util::process_control>> controls;

  report_progress(1, 0.0f);
  // Taken before the reload and held to the end, so that the record read next is the one that all
  // later saves build on.
  const record_lock locked(*this);
  reload_installation();
  // The next build's driver packages are gathered before any driver is handled below; a forced
  // removal does without them.
  if (!force) _collect_next_driver_store();
  report_progress(1, 0.33f);

  const std::string front_end = configuration::paths::product_id();
  for (const std::string& identifier : installation.process_control().identifiers()) {
    VEXO_INSTALLER_LOG_INFO("Shutting down and locking %s\n", identifier.c_str());
    if (identifier == front_end) {
      const fs::path executable = configuration::paths::application_executable();
      boost::system::error_code error;
      if (!fs::exists(executable, error)) {
        VEXO_INSTALLER_LOG_INFO("Cannot shutdown frontend: %s not found.", executable.string().c_str());
      }
    }
    // Every program, the front end among them, is asked to stop first and only ended when it
    // does not within the wait: ending it at once could leave its settings half written.
    controls.push_back(util::process_control::create(identifier));
    // The control objects are kept in the vector until the function returns, instead of being
    // destroyed right after the signal.
    controls.back()->signal_shutdown();
  }
  report_progress(1, 0.66f);

  std::uint32_t budget = 0;
  // The uninstaller may carry one of the listed names itself, so its own process id is taken out
  // of each search result; otherwise it would wait for itself and then end itself.
  const std::uint32_t self = util::platform::get_current_process_id();
  for (const std::string& identifier : installation.process_control().identifiers()) {
    // The budget is not reset between programs. If the first one takes 6 seconds to close, the
    // next has 4 left; once 10 seconds are used up, whatever still runs under this and the later
    // names is ended without more waiting.
    for (;;) {
      std::vector<std::uint32_t> pids = util::platform::find_processes_by_name(identifier + ".exe");
      pids.erase(std::remove(pids.begin(), pids.end(), self), pids.end());
      if (budget >= wait_budget_ms) {
        report_progress(-1, 0.0f);
        for (const std::uint32_t pid : pids) util::platform::kill_process(pid);
        break;
      }
      if (pids.empty()) break;
      winsys::sleep_ms(1000);
      budget += 1000;
    }
  }
  report_progress(1, 1.0f);

  // Shortcuts are in the total but are removed after this stage, so the fraction can stop short of
  // 1. With one service, one file and two shortcuts it reaches 2 of 4, or 0.5, before the closing
  // report of 1.0. The divisions happen only inside loops over counted entries, so the total is
  // not zero there.
  const float total = static_cast<float>(installation.services_size() + installation.autostartables_size() +
                                         installation.shortcuts_size() + installation.drivers_size() +
                                         installation.files_size());
  report_progress(2, 0.0f);
  int count = 0;
  while (installation.services_size() > 0) {
    // A copy, because the entry is erased from the record while its name is still in use.
    const protocol::installer::Installation_Service service = installation.services(0);
    // Agents are entries in the user's Run key and not services, so the two kinds are removed in
    // different ways.
    if (service.as_console_user()) {
      windows::uninstall_agent(service.service());
    } else {
      windows::uninstall_service(service.service());
    }
    VEXO_INSTALLER_LOG_INFO("  uninstalled service %s\n", service.service().c_str());
    installation.mutable_services()->erase(installation.mutable_services()->begin());
    // Saved after each service, so an interrupted run does not come back to services it has
    // already handled.
    _save_installation_file();
    report_progress(2, static_cast<float>(++count) / total);
  }
  for (int i = 0; i < installation.autostartables_size(); ++i) report_progress(2, static_cast<float>(++count) / total);
  // Libraries are unregistered while their files still exist; _uninstall_files deletes them
  // afterwards.
  for (const protocol::installer::Installation_File& file : installation.files()) {
    if (file.register_library()) _unregister_library(file);
    report_progress(2, static_cast<float>(++count) / total);
  }
  for (const protocol::installer::DriverPackage& package : installation.drivers()) {
    _manage_driver(package, false);
    report_progress(2, static_cast<float>(++count) / total);
  }
  report_progress(2, 1.0f);

  // Files go before folders because rmdir takes only empty ones. Renamed items come after the
  // files because _uninstall_files may have just added some to that list.
  _uninstall_files();
  _uninstall_folders();
  _uninstall_renamed();
  for (const protocol::installer::Shortcut& shortcut : installation.shortcuts()) _uninstall_shortcut(shortcut);
  if (installation.has_product()) {
    VEXO_INSTALLER_LOG_INFO("Removing product information for %s...\n", installation.product().name().c_str());
    _remove_product_information(installation.product());
  }
  // In a forced run the closing report is left to uninstall_full, which still has the untracked
  // folders to remove.
  if (!force) report_progress(0, 0.0f);
}

void installer::uninstall_full() {
  // Must be set before uninstall, which reads it to skip the driver collection and to leave out
  // its closing report. It stays set afterwards.
  force = true;
  uninstall();
  _uninstall_untracked();
  report_progress(0, 0.0f);
}

void installer::clean_renamed_items() {
  // Reloaded, changed and saved as one step: a record that the service saves meanwhile waits,
  // and is not written over by a copy read before it.
  const record_lock locked(*this);
  reload_installation();
  _uninstall_renamed();
}

// Deletes what the record lists and the untracked data folders, but stops no program and leaves
// services, libraries, drivers and product information alone.
void installer::remove_tracked_items() {
  const record_lock locked(*this);
  reload_installation();
  _uninstall_files();
  _uninstall_folders();
  _uninstall_untracked();
  _uninstall_renamed();
  report_progress(0, 0.0f);
}

// Does not read the record: services, programs and folders come from fixed names and paths, so it
// does not depend on what the record holds. Programs are ended at once here, without the request
// to stop that uninstall sends first.
void installer::remove_everything() {
  report_progress(1, 0.0f);
  for (const std::string& service : {configuration::paths::service_name(), std::string(temperature_service)}) {
    util::platform::stop_service(service);
  }
  // The process that removes everything is not among what it ends.
  const std::uint32_t self = util::platform::get_current_process_id();
  for (const std::string& name : _program_names()) {
    for (const std::uint32_t pid : util::platform::find_processes_by_name(name)) {
      if (pid != self) util::platform::kill_process(pid);
    }
  }
  report_progress(1, 1.0f);
  ostrel::util::GUID guid;
  const auto bytes = pipeline::environment::product_uninstall_guid();
  // The raw bytes are copied in their given order, and their number sets the length, so guid.data
  // must be at least that large.
  std::memcpy(guid.data, bytes.data(), bytes.size());
  util::registry_key(uninstall_key).delete_key(guid.ToDashedString());
  _uninstall_untracked();
  report_progress(3, 1.0f);
  report_progress(0, 0.0f);
}

void installer::_unregister_library(const protocol::installer::Installation_File& file) {
  // A library that cannot be unregistered is only logged; its file is still deleted later.
  if (!_run_regsrv(fs::path(file.path()), false)) VEXO_INSTALLER_LOG_ERROR("%s", "Failed to unregister library!\n");
}

void installer::_uninstall_files() {
  // Kept from the start, since the list shrinks while the progress is still measured against the
  // full number.
  const int files = installation.files_size();
  report_progress(3, files == 0 ? 1.0f : 0.0f);
  record_saver saver(*this);
  int removed = 0;
  auto* entries = installation.mutable_files();
  // Passes over what is left while a pass gets anywhere: an entry that failed is tried again
  // after a later one succeeded, without starting over after every success.
  for (bool progress = true; progress && !entries->empty();) {
    // Every success takes an entry off the list and a pass without one ends the loop, so it cannot
    // run for ever. If the first file fails and the second is deleted, a second pass tries the
    // first again.
    progress = false;
    for (int i = 0; i < entries->size();) {
      // Copied because the entry it comes from may be erased before the path is last used.
      const std::string path = entries->Get(i).path();
      VEXO_INSTALLER_LOG_INFO("About to remove file: %s\n", path.c_str());
      std::string message;
      if (is_non_empty_folder(path)) {
        // Something that is not the installer's stands where its file was: it stays.
        VEXO_INSTALLER_LOG_INFO(" kept: %s: it holds files the installer did not put there\n", path.c_str());
        entries->erase(entries->begin() + i);
        saver.changed();
        // The index stays put, since erasing moved the next entry into this place. A kept folder
        // does not count as progress, so it alone brings no further pass.
        continue;
      }
      if (delete_entry(path, message)) {
        VEXO_INSTALLER_LOG_INFO(" removed file: %s\n", path.c_str());
        entries->erase(entries->begin() + i);
        saver.changed();
        // Only deletions move the bar: with 4 files of which 3 are deleted and 1 is renamed, it
        // stops at 0.75.
        report_progress(3, static_cast<float>(++removed) / static_cast<float>(files));
        progress = true;
        continue;
      }
      VEXO_INSTALLER_LOG_ERROR("Failed to remove %s: %s\n", path.c_str(), message.c_str());
      const fs::path renamed = renamed_path(path);
      if (::rename(path.c_str(), renamed.c_str()) == 0) {
        VEXO_INSTALLER_LOG_INFO(" renamed file: %s -> %s\n", path.c_str(), renamed.string().c_str());
        entries->erase(entries->begin() + i);
        // The entry changes lists and is not dropped, so _uninstall_renamed can try to delete it
        // under its new name, in this run or a later one.
        installation.add_renamed_items(renamed.string());
        saver.changed();
        progress = true;
        continue;
      }
      VEXO_INSTALLER_LOG_ERROR("Failed to rename %s to %s\n", path.c_str(), renamed.string().c_str());
      ++i;
    }
  }
  saver.flush();
  if (entries->empty()) return;
  VEXO_INSTALLER_LOG_WARNING("All these files did not delete:\n");
  for (const auto& file : *entries) VEXO_INSTALLER_LOG_WARNING(" Failed to delete: %s\n", file.path().c_str());
  // Reported only when entries could be neither deleted nor renamed. They remain in the record.
  report_progress(-3, 0.0f);
}

// Makes one pass, which is enough because the sort puts inner folders first: "/opt/app/bin" is
// tried before "/opt/app". The sort reorders the record's own list, so a later save writes it in
// that order.
void installer::_uninstall_folders() {
  record_saver saver(*this);
  auto* entries = installation.mutable_folders();
  // Deepest first, so a folder's own folders go before it.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const auto& a, const auto& b) { return depth(a.path()) > depth(b.path()); });
  for (int i = 0; i < entries->size();) {
    const std::string path = entries->Get(i).path();
    VEXO_INSTALLER_LOG_INFO("About to remove folder: %s\n", path.c_str());
    // A folder that is already gone counts as removed. errno must be read before any other call
    // can change it, so nothing may be put between rmdir and the checks below.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) {
      VEXO_INSTALLER_LOG_INFO(" removed folder: %s\n", path.c_str());
      entries->erase(entries->begin() + i);
      saver.changed();
      continue;
    }
    // Systems may report a folder that is not empty with either code.
    if (errno == ENOTEMPTY || errno == EEXIST) {
      // What is left inside was not put there by the installer: it stays where its owner
      // keeps it, and so does the folder.
      VEXO_INSTALLER_LOG_INFO(" kept folder: %s: it holds files the installer did not put there\n", path.c_str());
      entries->erase(entries->begin() + i);
      saver.changed();
      continue;
    }
    VEXO_INSTALLER_LOG_ERROR("Failed to remove %s. Error: %s\n", path.c_str(), std::strerror(errno));
    ++i;
  }
  saver.flush();
  if (entries->empty()) return;
  VEXO_INSTALLER_LOG_WARNING("All these remaining folders failed to delete:\n");
  for (const auto& folder : *entries) VEXO_INSTALLER_LOG_WARNING(" Folder: %s\n", folder.path().c_str());
  report_progress(-4, 0.0f);
}

// Items that cannot be deleted stay in the record, so that a later call, such as from
// clean_renamed_items, can try again. Leftovers are logged but not reported as a failed step.
void installer::_uninstall_renamed() {
  record_saver saver(*this);
  auto* items = installation.mutable_renamed_items();
  for (int i = 0; i < items->size();) {
    const std::string path = items->Get(i);
    if (!is_renamed_by_us(path)) {
      // Only what the installer itself moved aside is deleted.
      VEXO_INSTALLER_LOG_WARNING("Not a renamed item of the installer, left alone: %s\n", path.c_str());
      items->erase(items->begin() + i);
      saver.changed();
      continue;
    }
    VEXO_INSTALLER_LOG_INFO("About to remove_all renamed item: %s\n", path.c_str());
    std::string message;
    // delete_entry does not descend into folders, so a renamed folder that has content fails here
    // and stays listed.
    if (delete_entry(path, message)) {
      VEXO_INSTALLER_LOG_INFO(" removed: %s\n", path.c_str());
      items->erase(items->begin() + i);
      saver.changed();
      continue;
    }
    VEXO_INSTALLER_LOG_ERROR("Failed to remove_all on %s.\n", path.c_str());
    ++i;
  }
  saver.flush();
  if (items->empty()) return;
  VEXO_INSTALLER_LOG_WARNING("All these items did not delete:\n");
  for (const std::string& item : *items) VEXO_INSTALLER_LOG_WARNING(" Failed to delete: %s\n", item.c_str());
}

// Removes four whole data folders with their content, whatever the record says of them. A failure
// in one does not keep the others from being tried.
void installer::_uninstall_untracked() {
  const fs::path folders[] = {configuration::paths::updater_storage_directory(),
                              configuration::paths::roaming_app_data_directory(),
                              configuration::paths::analytics_directory(),
                              configuration::paths::local_app_data_directory()};
  report_progress(4, 0.0f);
  for (int i = 0; i < 4; ++i) {
    VEXO_INSTALLER_LOG_INFO("About to remove_all from: %s\n", folders[i].string().c_str());
    boost::system::error_code error;
    // An empty path is passed over and counts as done, since error is fresh for each folder.
    if (!folders[i].empty()) fs::remove_all(folders[i], error);
    report_progress(4, static_cast<float>(i + 1) * 0.25f);
    if (error) {
      VEXO_INSTALLER_LOG_WARNING("Failed to remove all untracked files: %s\n", error.message().c_str());
      report_progress(-4, 0.0f);
    }
  }
  report_progress(4, 1.0f);
}

void installer::_collect_next_driver_store() {
  protocol::installer::DriverStore store;
  try {
    store = collect_driver_store(pipeline.get_next_depository());
  } catch (const std::exception& e) {
    VEXO_INSTALLER_LOG_ERROR("Failed to read the next build's driver packages: %s\n", e.what());
  }
  // Also runs after a failure, when store is still empty, so packages from an earlier collection
  // do not linger.
  driver_store = std::move(store);
}

}  // namespace vexo::installer
