#pragma once
// The installer: the one place where the service installs and removes the product. It owns the
// installation record ("installation.json"; every installing step adds to it, uninstallation
// reads it back), its own view of the update pipeline (never started: it reads the stored
// depositories and promotes builds), the driver store, the reboot list and the progress report.
// Threads: the installing and uninstalling operations take the installer lock (this object as
// a writer, not re-entrant) for their whole run, and between processes the record's lock from
// their reload to their last save; report_progress and set_progress_callback take
// the separate progress lock, always after the installer lock. The progress callback runs with
// the progress lock held and must not call an operation that takes the installer lock. The
// members whose names begin with '_' run under the installer lock taken by their caller.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "vexo/pipeline/ireporting_handler.h"
#include "vexo/pipeline/pipeline.h"
#include "vexo/protocol/installer.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "vexo/util/rw_lock.h"
#include "vexo/util/singleton.h"
#include "winsys/device_nodes.h"
#include "winsys/file_lock.h"

namespace vexo::installer {

class install_marker;

// Placeholder keys with their braces ("{plugin_path}") to UTF-8 values, in byte order of keys.
using tag_map = std::map<std::string, std::string>;

class installer : public util::singleton<installer>, public util::rw_lockable {
 public:
  using progress_callback_t = std::function<void(std::int32_t stage)>;  // called many times

  // Throws std::runtime_error "Can't create pipeline" when the pipeline view cannot be made.
  installer();
  ~installer() override;

  // Installing and uninstalling roads. install is false when the installation failed or its record
  // could not be saved (logged).
  // An install marks its start and removes the mark once its record is saved;
  // finish_interrupted_install runs again an install whose mark was left (true when one was).
  bool install();
  bool finish_interrupted_install();
  bool install_depot(const protocol::updates::Depot& depot, const std::string& build_id, const tag_map& custom_tags,
                     const std::vector<std::string>& file_groups);
  void clean_renamed_items();
  void uninstall();
  void uninstall_full();
  void repair_permissions();
  void remove_tracked_items();
  // Stops the product's two services, ends its programs, deletes its entry in the list of
  // installed programs (the product's fixed GUID) and its data folders. Nothing calls it.
  void remove_everything();

  // True when an installed driver package asked for a reboot. Takes the installer lock.
  bool is_reboot_needed();

  // Stores the fraction; a stage that differs from the last one is passed to the callback.
  void report_progress(std::int32_t stage, float fraction);
  void set_progress_callback(progress_callback_t callback);
  // The last fraction reported; lock-free.
  float progress() const;

  // The record. reload_installation replaces the record in memory by the file's content (a
  // missing file leaves it as it is); _save_installation_file writes it back (false when the
  // write failed, logged).
  void reload_installation();
  bool _save_installation_file();
  // Load and save a record at a path; they touch no member. A file that cannot be read or does
  // not hold a record is renamed aside ("<name>.broken-<n>", logged) so that it is never
  // overwritten, and gives the empty record. Saving replaces the file whole (temporary file,
  // sync, rename) under an exclusive lock between processes ("<name>.lock"); a failed write is
  // logged and leaves the file as it was. Throws std::runtime_error when a text of the record is
  // not valid UTF-8.
  static protocol::installer::Installation load_installation(const boost::filesystem::path& path);
  // load_installation under the record's lock, for a reader outside the installer's own saves: it
  // waits for a save or an install in progress.
  static protocol::installer::Installation load_installation_locked(const boost::filesystem::path& path);
  static bool save_installation(const protocol::installer::Installation& record, const boost::filesystem::path& path);
  // The record's lock between processes ("<name>.lock", its folder made when missing), held while
  // the result lives; held() is false (logged) when the lock file cannot be opened. A wait for
  // another holder is logged before it begins.
  static std::unique_ptr<winsys::exclusive_file_lock> lock_record(const boost::filesystem::path& path);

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

  // Driver packages: installed (install true) or removed with their device nodes and the
  // services that depend on them; install mode merges reboot_list into the reboot record. A
  // removal keeps a driver that driver_store (the next build's) lists identically, unless force.
  bool _manage_driver(const protocol::installer::DriverPackage& package, bool install);
  bool _install_driver_package(const protocol::installer::DriverPackage& package);
  bool _uninstall_driver_package(const protocol::installer::DriverPackage& package);
  bool _is_driver_package_installed(const std::string& package_name,
                                    const protocol::installer::DriverPackage_Driver& driver, bool install);
  bool _is_driver_unrecorded(const std::string& package_name,
                             const protocol::installer::DriverPackage_Driver& driver) const;

  // A launchable that names a service: a Windows service (or kernel driver) unless it runs as the
  // console user (an agent, started by _run_command_detached); recorded either way.
  void _install_service(const protocol::installer::Installer_Launchable& launchable,
                        const protocol::updates::Depot& depot);

  // Starts a launchable's command detached, as the console user (their ids, groups and
  // environment) or as a child of this process; not waited for.
  void _run_command_detached(const protocol::installer::CommandLine& command, bool as_console_user);

  // Makes the per-user data writable again: with per_user, for the user of every active session
  // and every profile's folders; in every case for this process's own account.
  void repair_path_permissions(bool per_user);

  // The installation road: the whole product under its mark, every present depot of a build,
  // one depot from its manifest, and
  // one depot's installer section step by step; true when the depot was installed.
  bool _install(install_marker& marker);
  void _install_depository(const protocol::updates::Depository& depository);
  bool _install_depot_from_manifest(const protocol::updates::Depot& depot, const std::string& build_id,
                                    const tag_map& custom_tags, const std::vector<std::string>& file_groups);
  bool _install_depot(const protocol::updates::Depot& depot, const std::string& build_id,
                      const protocol::installer::Installer& section, const tag_map& custom_tags,
                      const std::vector<std::string>& file_groups);

  // The uninstallation road's steps; each works on the record and saves it.
  void _uninstall_files();
  void _uninstall_folders();
  void _uninstall_renamed();
  void _uninstall_untracked();
  bool _uninstall_shortcut(const protocol::installer::Shortcut& shortcut);
  void _unregister_library(const protocol::installer::Installation_File& file);
  // Replaces driver_store by the driver packages of the next build.
  void _collect_next_driver_store();

  protocol::installer::Installation installation;
  // The error and info sink shared with the pipeline view.
  std::shared_ptr<::vexo::pipeline::ireporting_handler> reporter;
  ::vexo::pipeline::pipeline pipeline;
  bool force = false;
  bool desktop_shortcut = true;
  protocol::installer::DriverStore driver_store;
  std::vector<std::string> reboot_list;

 protected:
  // The brand name that replaces "{brand}"; asked afresh at each use.
  virtual std::string _brand() const;
  // The executable file names of the product's programs that remove_everything ends: the
  // front end's, the agent's and the updater's.
  virtual std::vector<std::string> _program_names() const;

 private:
  // Holds the record's lock between processes while it lives, so that a reload, the changes
  // made to the record and their saves are one step for every other process; the installer's
  // saves meanwhile write under it. Taken after the installer lock, never twice at a time.
  class record_lock {
   public:
    explicit record_lock(installer& owner);
    ~record_lock();
    record_lock(const record_lock&) = delete;
    record_lock& operator=(const record_lock&) = delete;

   private:
    installer& owner_;
  };

  std::unique_ptr<winsys::exclusive_file_lock> held_record_lock_;
  util::rw_lock progress_lock_;
  progress_callback_t progress_callback_;
  std::int32_t progress_stage_ = -255;
  std::atomic<float> progress_fraction_{0.0f};
};

// "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall": the system's list
// of installed programs, one sub-key per product.
extern const char* const uninstall_key;

// Where the uninstallation moves a file it cannot delete: the extension of the last component
// replaced by "." and a new random UUID ("b.dll" -> "b.<uuid>").
boost::filesystem::path renamed_path(const boost::filesystem::path& path);

// Removes the recorded agent (as_console_user) or Windows service; true.
bool uninstall_service_or_agent(const protocol::installer::Installation_Service& service);
// Registers (true) or removes (false) the agents of the saved installation record.
void set_agents(bool enable);

// Every driver package of the installer sections of the depository's present depots, in depot
// order and, within a manifest, in section order.
protocol::installer::DriverStore collect_driver_store(const protocol::updates::Depository& depository);

// Root-enumerated device nodes by hardware id; ids match whole, without regard to case.
bool _find_non_pnp_device(const std::vector<winsys::device_node>& devices, const std::string& hardware_id,
                          winsys::device_node* found);
bool _is_non_pnp_device_installed(const std::string& hardware_id);
// Makes a node of the INF's class; ids longer than 258 characters are refused.
bool _install_non_pnp_device(const std::string& inf_path, const std::string& hardware_id);
bool _uninstall_non_pnp_device(const std::string& hardware_id);

// Removes the forced run-as-administrator flag from the product's programs in the current
// user's compatibility settings.
void fix_compatibility_options();

}  // namespace vexo::installer
