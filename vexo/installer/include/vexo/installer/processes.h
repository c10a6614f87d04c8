#pragma once
// Programs the installer starts: the previous build's uninstaller, copied first into a private
// folder and run to its end within a time limit, and the next build's installer program, found
// in the next build's present depots and checked against its depot before it runs. Programs are
// started from argument vectors, never through a shell. Log entries go to the channel
// "installer". Stateless: any thread (the copies and waits block the caller).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ostrel/util/ChildProcess.h"
#include "vexo/protocol/installer.pb.h"
#include "vexo/protocol/updates.pb.h"
#include "winsys/user_process.h"

namespace vexo::installer {

// The user at the console, or nothing (logged) when there is none.
std::optional<winsys::user_token> current_console_primary_access_token();

// True unless the process token holds INTERACTIVE after SERVICE (the last of the two wins; a
// token with neither counts as a service).
bool running_as_service();

// Enables or disables one privilege of the token ("SeShutdownPrivilege"); false, logged, when
// the system knows no privilege of that name or the token does not hold it.
bool set_priviledge(winsys::user_token& token, const std::u16string& privilege, bool enable);

// Runs the command to its end; false when the executable is missing, the start failed, or it
// did not end within the limit (it is then killed). A non-zero exit code still gives true.
constexpr std::chrono::minutes uninstaller_time_limit{15};
bool launch_and_wait(const protocol::installer::CommandLine& command,
                     std::chrono::milliseconds limit = uninstaller_time_limit);

// Copies the command's executable and its two companions into a new private folder (mode 0700)
// under the temporary folder and points the command at the copy. False, with the command left as
// it was and nothing left behind, when the copy failed or does not have the source's digest: a
// command that was not copied must not be run.
bool copy_updater(protocol::installer::CommandLine& command);

// "Qt5Core.dll" and the crash handler's executable from one folder to the same names in
// another, replacing (never through) what is there. Failures are ignored.
void copy_qt_core(const boost::filesystem::path& source_folder, const boost::filesystem::path& destination_folder);
void copy_crash_handler(const boost::filesystem::path& source_folder,
                        const boost::filesystem::path& destination_folder);

// The installer program of the first present depot whose manifest names one, with its
// arguments. A program outside its depot folder, not a plain file, not among the depot's files,
// or whose digest differs from the one its manifest gives is refused (logged).
bool find_installer(const protocol::updates::Depository& depository,
                    std::unique_ptr<ostrel::util::ChildProcess>& child);

// Starts the next build's installer program detached (after cleaning the compatibility flags);
// true when one was found. Throws what making the pipeline view throws.
bool launch_updater_install();

}  // namespace vexo::installer
