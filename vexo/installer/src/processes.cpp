/*
 * Starts other programs on the installer's behalf and prepares those that need it. A command
 * either runs detached, if asked under the console user's token, or is waited for with a time
 * limit. copy_updater puts a program in a temporary folder and points the caller's command at the
 * copy, so it has to run before that command is launched. For an update, launch_updater_install
 * takes the first acceptable program that find_installer meets among the depots, cleans the
 * compatibility values and then spawns it.
 */
#include "vexo/installer/processes.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "ostrel/util/Exception.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/manifest.h"
#include "vexo/installer/tags.h"
#include "vexo/util/digest.h"
#include "vexo/util/platform/folders.h"
#include "vexo/util/platform/system.h"
#include "winsys/console_session.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

constexpr const char* qt_core = "Qt5Core.dll";

// Replaces `to` by a copy of `from`; an entry at `to` is unlinked first, so a link planted there
// is never written through.
bool replace_copy(const fs::path& from, const fs::path& to) {
  ::unlink(to.c_str());
  // The result of unlink is not looked at, since a missing entry is the normal case. If an entry
  // is still there, copy_options::none makes copy_file report an error instead of overwriting it,
  // and the caller gets false.
  std::error_code error;
  return std::filesystem::copy_file(from.string(), to.string(), std::filesystem::copy_options::none, error) && !error;
}

// `path` lies below `folder` (both made absolute and normal, compared by components).
bool lies_below(const fs::path& path, const fs::path& folder) {
  // The normal form is worked out from the text alone, without reading links. With the folder
  // /d/app, the program /d/app/../x becomes /d/x and fails at the component app; without this step
  // its text would seem to start with the folder.
  const fs::path p = fs::absolute(path).lexically_normal();
  const fs::path f = fs::absolute(folder).lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() || *fi == ".") continue;
    // Whole components are compared, so /d/app2/x does not count as below /d/app, although its
    // text begins the same.
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// Refuses a program of the depot that could have been put there after the depot was verified.
bool is_depot_program(const fs::path& program, const protocol::updates::Depot& depot,
                      const protocol::installer::Installer& section) {
  const fs::path folder(depot.local_folder());
  boost::system::error_code error;
  // symlink_status describes the entry itself, so a program that is a link is refused even when it
  // leads to a regular file.
  if (!lies_below(program, folder) || !fs::is_regular_file(fs::symlink_status(program, error))) {
    VEXO_INSTALLER_LOG_ERROR("  the installer %s is not a file of its depot\n", program.string().c_str());
    return false;
  }
  // The depot's list is searched for an exact text, so the program is first made relative to the
  // folder and given forward slashes: /d/app/bin/setup in /d/app becomes bin/setup.
  const std::string relative = fs::absolute(program).lexically_normal().lexically_relative(
      fs::absolute(folder).lexically_normal()).generic_string();
  if (std::find(depot.files().begin(), depot.files().end(), relative) == depot.files().end()) {
    VEXO_INSTALLER_LOG_ERROR("  the installer %s is not among the depot's files\n", relative.c_str());
    return false;
  }
  // Only entries that carry a digest and whose source is this same file are compared; where there
  // is none, the two tests above decide.
  for (const protocol::installer::Installer_File& file : section.files()) {
    if (file.sha256().empty() || fs::path(file.source()).lexically_normal().generic_string() != relative) continue;
    if (util::sha256_hex_file(program) != file.sha256()) {
      VEXO_INSTALLER_LOG_ERROR("  the installer %s does not have its manifest's digest\n", relative.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Having no console session and failing to query its token both end in nullopt after a log line,
// so callers need a single test.
std::optional<winsys::user_token> current_console_primary_access_token() {
  const std::uint32_t session = winsys::active_console_session_id();
  if (session == winsys::NO_CONSOLE_SESSION) {
    VEXO_INSTALLER_LOG_ERROR("  WTSGetActiveConsoleSessionId() says no current console!\n");
    return std::nullopt;
  }
  winsys::user_token token;
  if (const std::uint32_t code = winsys::query_user_token(session, token); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("Failed to get primary access token for console user: GLE: %d\n", static_cast<int>(code));
    return std::nullopt;
  }
  return token;
}

// S-1-5-4 is the well-known group of interactive logons and S-1-5-6 that of services. The answer
// starts as true, so a token with neither group counts as a service; when both are present, the
// one later in the list decides.
bool running_as_service() {
  bool service = true;
  for (const std::string& sid : winsys::process_token_group_sids()) {
    if (sid == "S-1-5-4") service = false;
    if (sid == "S-1-5-6") service = true;
  }
  return service;
}

// Adjusting cannot add a privilege that the token lacks: that case comes back as
// ERROR_NOT_ALL_ASSIGNED and gives false, as does a name whose lookup fails.
bool set_priviledge(winsys::user_token& token, const std::u16string& privilege, bool enable) {
  winsys::privilege_id id = 0;
  if (const std::uint32_t code = winsys::lookup_privilege_value(privilege, id); code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("  LookupPrivilegeValue() error: %u\n", static_cast<unsigned>(code));
    return false;
  }
  if (winsys::adjust_token_privilege(token.privileges, id, enable) == winsys::ERROR_NOT_ALL_ASSIGNED) {
    VEXO_INSTALLER_LOG_ERROR("The token does not have the specified privilege. \n");
    return false;
  }
  return true;
}

// Callers get no result: the failures handled here end in the log. With `as_console_user` the
// child object is not spawned and serves just to hold the arguments and to build the text for the
// log.
void installer::_run_command_detached(const protocol::installer::CommandLine& command, bool as_console_user) {
  ostrel::util::ChildProcess child(command.executable());
  for (const std::string& argument : command.arguments()) child.AddArgument(argument);
  if (!as_console_user) {
    VEXO_INSTALLER_LOG_INFO("Launching Detached: %s\n", child.BuildCommandLine().c_str());
    try {
      child.Spawn(true);
    } catch (const ostrel::util::Exception& e) {
      VEXO_INSTALLER_LOG_ERROR("Brenn Exception: %s\n", e.what());
    }
    return;
  }
  const std::optional<winsys::user_token> token = current_console_primary_access_token();
  if (!token) {
    VEXO_INSTALLER_LOG_ERROR("Can't run command, since there is no console user!\n");
    return;
  }
  VEXO_INSTALLER_LOG_INFO("Running command >%s< as user %s\n", command.executable().c_str(), token->user.c_str());
  VEXO_INSTALLER_LOG_INFO("Creating environemnt block...\n");
  // The environment is built from the user's token, so the program gets that user's variables
  // rather than the installer's own.
  const std::vector<std::string> environment = winsys::user_environment(*token);
  // Each argument reaches the program whole: it gets an argument vector, not a line to split.
  VEXO_INSTALLER_LOG_INFO("Full command: %s\n", child.BuildCommandLine().c_str());
  std::uint32_t pid = 0;
  const std::string folder = fs::path(winsys::native_path(command.executable())).parent_path().string();
  const std::uint32_t code =
      winsys::create_process_as_user(*token, command.executable(), child.arguments, folder, environment, pid);
  if (code != winsys::ERROR_SUCCESS) {
    VEXO_INSTALLER_LOG_ERROR("Failed to launch application %s as user %s: GLE: %d\n", command.executable().c_str(),
                             util::platform::username().c_str(), static_cast<int>(code));
  }
}

// True is returned just for the status Finished; the exit code is not consulted and appears only
// in the log line for other statuses. A missing program, a timeout and an exception from the child
// all give false.
bool launch_and_wait(const protocol::installer::CommandLine& command, std::chrono::milliseconds limit) {
  boost::system::error_code error;
  if (!fs::exists(winsys::native_path(command.executable()), error)) {
    VEXO_INSTALLER_LOG_ERROR("Cannot find executable: %s", command.executable().c_str());
    return false;
  }
  try {
    ostrel::util::ChildProcess child(command.executable());
    for (const std::string& argument : command.arguments()) child.AddArgument(argument);
    VEXO_INSTALLER_LOG_INFO("Launching: %s\n", child.BuildCommandLine().c_str());
    const ostrel::util::ChildProcess::ChildStatus status =
        child.Exec(ostrel::util::TimeSpec::FromMilliseconds(limit.count()));
    if (status == ostrel::util::ChildProcess::TimedOut) {
      // The installer lock is held meanwhile: a program that never ends must not hold it for ever.
      child.Kill();
      // This wait has a limit as well, so a program slow to go after the kill holds the caller for
      // about five seconds more, not without end.
      child.Wait(ostrel::util::TimeSpec::FromMilliseconds(5000));
      VEXO_INSTALLER_LOG_ERROR("Did not end within %lld seconds and was stopped: %s\n",
                               static_cast<long long>(limit.count() / 1000), command.executable().c_str());
      return false;
    }
    if (status != ostrel::util::ChildProcess::Finished) {
      VEXO_INSTALLER_LOG_ERROR("Something bad happened: status:%d exit code:%d\n", static_cast<int>(status),
                               static_cast<int>(child.GetReturnCode()));
      return false;
    }
  } catch (const ostrel::util::Exception& e) {
    VEXO_INSTALLER_LOG_ERROR("Brenn Exception: %s\n", e.what());
    return false;
  }
  return true;
}

bool copy_updater(protocol::installer::CommandLine& command) {
  VEXO_INSTALLER_LOG_INFO("Copying the uninstaller to the temporary directory...\n");
  const fs::path source(winsys::native_path(command.executable()));
  // A folder of its own (mode 0700): nothing another user put in the shared temporary folder
  // can stand in for the copy.
  std::string folder = (util::platform::get_os_temp_directory() / "nimbra-uninstaller.XXXXXX").string();
  // mkdtemp writes the generated name over the six X characters, so `folder` names the real folder
  // from here on.
  if (::mkdtemp(&folder[0]) == nullptr) {
    VEXO_INSTALLER_LOG_ERROR("Failed to copy the uninstaller. Error: %s\n", std::strerror(errno));
    return false;
  }
  const fs::path copy = fs::path(folder) / source.filename();
  // The digest is taken before copying and compared with the copy's afterwards. An empty digest
  // counts as a failure, so two empty results do not pass as a match.
  const std::string digest = util::sha256_hex_file(source);
  if (!replace_copy(source, copy) || digest.empty() || util::sha256_hex_file(copy) != digest) {
    VEXO_INSTALLER_LOG_ERROR("Failed to copy the uninstaller. Error: %s\n",
                             "the copy does not match its source");
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
    return false;
  }
  // The results of these two copies are not checked: the command is switched to the new folder
  // even when a companion file could not be copied.
  copy_qt_core(source.parent_path(), folder);
  copy_crash_handler(source.parent_path(), folder);
  // The command is changed last, so after a failure it still names the original program; its
  // arguments stay as they were.
  command.set_executable(copy.string());
  return true;
}

void copy_qt_core(const fs::path& source_folder, const fs::path& destination_folder) {
  replace_copy(source_folder / qt_core, destination_folder / qt_core);
}

void copy_crash_handler(const fs::path& source_folder, const fs::path& destination_folder) {
  const std::string name = configuration::paths::crash_handler_executable_name();
  replace_copy(source_folder / name, destination_folder / name);
}

// Takes the first depot, in the depository's order, whose program passes is_depot_program; a
// refused one is logged and the search goes on. `child` is set up but not started, and is left
// alone when the result is false.
bool find_installer(const protocol::updates::Depository& depository, std::unique_ptr<ostrel::util::ChildProcess>& child) {
  for (const protocol::updates::Depot& depot : depository.depots()) {
    if (depot.state() != protocol::updates::Depot::PRESENT) continue;
    VEXO_INSTALLER_LOG_INFO("  checking if depot %s has an installer...\n", depot.name().c_str());
    const protocol::manifest::Manifest manifest = load_depot_manifest(depot);
    if (!manifest.has_installer()) continue;
    VEXO_INSTALLER_LOG_INFO("  found an installer section...\n");
    if (!manifest.installer().has_installer()) continue;
    const protocol::installer::CommandLine& command = manifest.installer().installer();
    const fs::path program = expand_tags(command.executable(), depot.local_folder(), tag_map());
    if (!is_depot_program(program, depot, manifest.installer())) continue;
    child = std::make_unique<ostrel::util::ChildProcess>(program.string());
    for (const std::string& argument : command.arguments()) child->AddArgument(argument);
    return true;
  }
  VEXO_INSTALLER_LOG_INFO("  unable to find an installer for the depository!\n");
  return false;
}

bool launch_updater_install() {
  VEXO_INSTALLER_LOG_INFO("Launching updater installer...\n");
  ::vexo::pipeline::pipeline next_build{std::weak_ptr<::vexo::pipeline::ireporting_handler>()};
  std::unique_ptr<ostrel::util::ChildProcess> child;
  if (!find_installer(next_build.get_next_depository(), child)) return false;
  VEXO_INSTALLER_LOG_INFO(" running [%s]...\n", child->BuildCommandLine().c_str());
  fix_compatibility_options();
  try {
    child->Spawn(true);
  } catch (const ostrel::util::Exception& e) {
    VEXO_INSTALLER_LOG_ERROR("Brenn Exception: %s\n", e.what());
    // Nothing took over: the caller keeps the update ready instead of waiting for an installer.
    return false;
  }
  return true;
}

}  // namespace vexo::installer
