#pragma once
// The installer: the one place where the service installs and removes the product. It owns the
// installation record ("installation.json"; every installing step adds to it, uninstallation
// reads it back), the driver store, the reboot list and the progress report.
// Threads: the installing and uninstalling operations take the installer lock (this object as
// a writer, not re-entrant) for their whole run; report_progress and set_progress_callback take
// the separate progress lock, always after the installer lock. The progress callback runs with
// the progress lock held and must not call an operation that takes the installer lock. The
// members whose names begin with '_' run under the installer lock taken by their caller.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vexo/protocol/installer.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/singleton.h"

namespace vexo::installer {

// Placeholder keys with their braces ("{plugin_path}") to UTF-8 values, in byte order of keys.
using tag_map = std::map<std::string, std::string>;

class installer : public util::singleton<installer>, public util::rw_lockable {
 public:
  using progress_callback_t = std::function<void(std::int32_t stage)>;  // called many times

  installer();
  ~installer() override;

  // Installing and uninstalling roads.
  void install();
  bool install_depot(const protocol::updates::Depot& depot, const std::string& build_id, const tag_map& custom_tags,
                     const std::vector<std::string>& file_groups);
  void clean_renamed_items();
  void uninstall();
  void uninstall_full();
  void repair_permissions();
  void remove_tracked_items();

  // True when an installed driver package asked for a reboot. Takes the installer lock.
  bool is_reboot_needed();

  // Stores the fraction; a stage that differs from the last one is passed to the callback.
  void report_progress(std::int32_t stage, float fraction);
  void set_progress_callback(progress_callback_t callback);
  // The last fraction reported; lock-free.
  float progress() const;

  // The record. reload_installation replaces the record in memory by the file's content (a
  // missing file leaves it as it is); _save_installation_file writes it back.
  void reload_installation();
  void _save_installation_file();
  // Load and save a record at a path; they touch no member. A file that cannot be read or does
  // not hold a record is renamed aside ("<name>.broken-<n>", logged) so that it is never
  // overwritten, and gives the empty record. Saving replaces the file whole (temporary file,
  // sync, rename) under an exclusive lock between processes ("<name>.lock"); a failed write is
  // logged and leaves the file as it was. Throws std::runtime_error when a text of the record is
  // not valid UTF-8.
  static protocol::installer::Installation load_installation(const boost::filesystem::path& path);
  static void save_installation(const protocol::installer::Installation& record, const boost::filesystem::path& path);

  // Files. _install_file copies one manifest entry's files from the depot folder to their
  // destination and records them with the folders it created; it returns the targets written
  // (or found identical), and sets `ok` false when an entry was refused or a copy failed.
  std::vector<boost::filesystem::path> _install_file(const protocol::installer::Installer_File& entry,
                                                     const boost::filesystem::path& depot_folder,
                                                     const tag_map& tags,
                                                     const std::vector<std::string>& file_groups, bool& ok);
  // Records an installed file by its path (with its content hash), or updates its entry.
  void _record_file(const boost::filesystem::path& path, bool register_library);
  void _record_folder(const boost::filesystem::path& path);
  // Registers an installed library; true when registration succeeded.
  bool _register_library(const boost::filesystem::path& target);
  bool _run_regsrv(const boost::filesystem::path& library, bool do_register);

  // The product's entry in the system list of installed programs, and its links.
  bool _save_product_information(const protocol::installer::Installer& section, const std::string& version);
  bool _remove_product_information(const protocol::installer::Product& product);
  bool _create_shortcut(const protocol::installer::Shortcut& shortcut);
  bool _had_desktop_shortcut(const protocol::installer::Installation& record);

  protocol::installer::Installation installation;
  bool force = false;
  bool desktop_shortcut = true;
  protocol::installer::DriverStore driver_store;
  std::vector<std::string> reboot_list;

 protected:
  // The brand name that replaces "{brand}"; asked afresh at each use.
  virtual std::string _brand() const;

 private:
  util::rw_lock progress_lock_;
  progress_callback_t progress_callback_;
  std::int32_t progress_stage_ = -255;
  std::atomic<float> progress_fraction_{0.0f};
};

// Removes the forced run-as-administrator flag from the product's programs in the current
// user's compatibility settings.
void fix_compatibility_options();

}  // namespace vexo::installer
