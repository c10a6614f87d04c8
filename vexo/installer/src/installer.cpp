/*
 * Keeps the installation record in memory, loads and saves it as a file, and passes on the
 * progress of an install. Loads and saves can each take the record's lock file for themselves, or
 * a record_lock can hold it across several steps, in which case _save_installation_file writes
 * under that hold. Progress has its own lock, apart from the one that guards the reboot list, and
 * its fraction can be read without either.
 */
#include "vexo/installer/installer.h"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/configuration/application.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installation_file.h"
#include "vexo/pipeline/reporting_handler.h"
#include "vexo/sentry/sentry.h"
#include "vexo/util/platform/files.h"
#include "vexo/util/protobuf.h"
#include "vexo/util/rw_lock_guard.h"
#include "winsys/file_lock.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

// Moves a record that could not be loaded out of the way, so that the next save cannot
// overwrite what it still holds.
void keep_aside(const fs::path& path) {
  boost::system::error_code error;
  const fs::path aside = util::platform::keep_aside(path, error);
  if (aside.empty()) {
    VEXO_INSTALLER_LOG_ERROR("Could not keep the unreadable installation file '%s' aside: %s\n", path.string().c_str(),
                             error.message().c_str());
  } else {
    VEXO_INSTALLER_LOG_WARNING("The unreadable installation file was kept as '%s'\n", aside.string().c_str());
  }
}

// A record at "a/b" is locked through "a/b.lock". The record itself would not do: each write
// renames a new file over it, and a lock would stay with the old one.
std::string lock_path(const fs::path& record) { return record.string() + ".lock"; }

// Writes the record's text whole (temporary file, sync, rename); the caller holds the lock.
bool write_installation(const protocol::installer::Installation& record, const fs::path& path) {
  VEXO_INSTALLER_LOG_DEVELOPMENT("writing installation to '%s'\n", path.string().c_str());
  // This throws on text that is not UTF-8, before the file is touched, so the record on disk stays
  // as it was.
  const std::string text = installation_to_text(record);
  if (util::platform::replace_file(path, text)) return true;
  VEXO_INSTALLER_LOG_ERROR("Failed to write the installation file '%s'\n", path.string().c_str());
  return false;
}

}  // namespace

// The result is never null, even when locking failed: callers that write must check held().
std::unique_ptr<winsys::exclusive_file_lock> installer::lock_record(const fs::path& path) {
  util::platform::make_directories(path.parent_path());
  // An install or an uninstall may hold it for minutes: the wait is said, not silent.
  const auto waiting = [&] {
    VEXO_INSTALLER_LOG_INFO("Waiting for the installation file '%s', which an install or an uninstall holds...\n",
                            path.string().c_str());
  };
  auto lock = std::make_unique<winsys::exclusive_file_lock>(lock_path(path), 0600, waiting);
  if (!lock->held()) {
    VEXO_INSTALLER_LOG_ERROR("Failed to lock the installation file '%s'\n", path.string().c_str());
  }
  return lock;
}

// The owner has a single slot for the lock, so only one record_lock may exist per installer at a
// time: the first to be destroyed empties the slot. The owner must outlive it.
installer::record_lock::record_lock(installer& owner) : owner_(owner) {
  owner_.held_record_lock_ = lock_record(configuration::paths::installation_file());
}

installer::record_lock::~record_lock() { owner_.held_record_lock_.reset(); }

installer::installer()
    : reporter(std::make_shared<
               ::vexo::pipeline::reporting_handler<crash_reporting::sentry, crash_reporting::level_t>>()),
      pipeline(reporter) {}

installer::~installer() {
  // Waits for a callback that report_progress is still running.
  const util::writer_lock_guard guard(progress_lock_);
  progress_callback_ = nullptr;
}

bool installer::is_reboot_needed() {
  const util::writer_lock_guard guard(*this);
  return !reboot_list.empty();
}

void installer::report_progress(std::int32_t stage, float fraction) {
  const util::writer_lock_guard guard(progress_lock_);
  progress_fraction_.exchange(fraction);
  // The fraction is stored on every call, but the callback hears only of a new stage: (2, 0.1)
  // followed by (2, 0.5) calls it once at most and leaves 0.5. It runs with progress_lock_ held,
  // so it must not call report_progress or set_progress_callback.
  if (stage == progress_stage_) return;
  progress_stage_ = stage;
  if (progress_callback_) progress_callback_(stage);
}

void installer::set_progress_callback(progress_callback_t callback) {
  const util::writer_lock_guard guard(progress_lock_);
  progress_callback_ = std::move(callback);
}

float installer::progress() const { return progress_fraction_.load(); }

void installer::reload_installation() {
  const fs::path path = configuration::paths::installation_file();
  boost::system::error_code error;
  // With no file there, the record in memory is kept, not emptied. A dangling link still counts as
  // a file.
  if (!fs::exists(fs::symlink_status(path, error))) return;
  installation = load_installation(path);
}

bool installer::_save_installation_file() {
  const fs::path path = configuration::paths::installation_file();
  // save_installation would take the same lock a second time. If the record_lock failed to get it,
  // nothing is written and the result is false.
  if (held_record_lock_) return held_record_lock_->held() && write_installation(installation, path);
  return save_installation(installation, path);
}

protocol::installer::Installation installer::load_installation(const fs::path& path) {
  protocol::installer::Installation record;
  VEXO_INSTALLER_LOG_DEVELOPMENT("loading installation from '%s'\n", path.string().c_str());
  boost::system::error_code error;
  const auto size = fs::file_size(path, error);
  // A file of 0 bytes is an empty record, not a damaged one, so it is not moved aside.
  if (!error && size == 0) return record;
  const std::string bytes = util::platform::bin_read(path);
  std::string reason = "the file cannot be read";
  if (bytes.empty() || !installation_from_text(bytes, record, reason)) {
    // A file that is missing, or vanished since the size was read, gives an empty record without a
    // warning.
    if (!fs::exists(fs::symlink_status(path, error))) return record;
    VEXO_INSTALLER_LOG_WARNING("Could not load the installation file '%s': %s\n", path.string().c_str(), reason.c_str());
    keep_aside(path);
    return record;
  }
  VEXO_INSTALLER_LOG_DEBUG("loaded installation:\n%s\n", util::protobuf::to_string(record, true, true).c_str());
  return record;
}

protocol::installer::Installation installer::load_installation_locked(const fs::path& path) {
  const auto lock = lock_record(path);
  return load_installation(path);
}

bool installer::save_installation(const protocol::installer::Installation& record, const fs::path& path) {
  const auto lock = lock_record(path);
  return lock->held() && write_installation(record, path);
}

std::string installer::_brand() const { return configuration::application::brand(); }

std::vector<std::string> installer::_program_names() const {
  return {configuration::paths::application_executable_name(), configuration::paths::agent_executable_name(),
          configuration::paths::updater_executable_name()};
}

}  // namespace vexo::installer
