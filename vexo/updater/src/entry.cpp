#include "vexo/updater/entry.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <locale>
#include <string>
#include <vector>

#include "ostrel/stream/OpenSSLInit.h"
#include "ostrel/util/Console.h"
#include "ostrel/util/LoggerMgr.h"
#include "ostrel/util/TimeSpec.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/installer.h"
#include "vexo/sentry/sentry.h"
#include "vexo/updater/command_line.h"
#include "vexo/updater/service.h"
#include "vexo/updater/shadow_copy.h"
#include "vexo/updater_core/crash_reporting_services.h"
#include "vexo/updater_core/updater_core.h"
#include "vexo/util/feature_flags/features.h"
#include "vexo/util/logging/setup_logging.h"
#include "vexo/util/platform/processes.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"
#include "winsys/service_dispatcher.h"
#include "winsys/unicode.h"

namespace vexo::updater {
namespace {

constexpr char channel[] = "service_windows";
constexpr std::uint32_t failed = 1;
// The service's single-instance mutex, held for its machine root while it runs.
constexpr std::array<std::uint8_t, 16> service_instance_id = {0x6e, 0x69, 0x6d, 0x62, 0x72, 0x61, 0x4d, 0x1a,
                                                              0x9c, 0x52, 0x73, 0x65, 0x72, 0x76, 0x69, 0x63};

void use_utf8_locale() {
  try {
    std::locale::global(std::locale(std::locale(), "C.UTF-8", std::locale::ctype));
  } catch (const std::runtime_error&) {
    // A system without the locale keeps its own; conversions of the project do not depend on it.
  }
}

void log_help() {
  for (const char* line : {
           "To debug the updater in the development environment:\n",
           "1. Create a build of nimbra_updater.exe.\n",
           "2. Open Task Manager and stop NIMBRAUpdaterService.\n",
           "3. Modify registry to change "
           "Computer\\HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\NIMBRAUpdaterService\\ImagePath "
           "to point to the Debug copy of nimbra_updater.exe in your build folder.\n",
           "4. Attach the debugger to nimbra_updater.exe as it starts up.\n",
           "5. Start NIMBRAUpdaterService.\n"}) {
    OSTREL_UTIL_LOG_INFO(channel, "%s", line);
  }
}

// install, uninstall and uninstall_full, on an installer of their own; false when the operation
// failed or threw (the operations log their own problems).
bool run_installer(action chosen) {
  try {
    installer::installer operations;
    if (chosen == action::install) {
      return operations.install();
    } else if (chosen == action::uninstall_full) {
      operations.uninstall_full();
    } else {
      operations.uninstall();
    }
    return true;
  } catch (const std::exception& error) {
    OSTREL_UTIL_LOG_ERROR(channel, "The installer failed: %s\n", error.what());
    return false;
  }
}

// The service's single-instance mutex; false, said on standard error, when it is held already or
// cannot be taken, since a service that ran unguarded could sweep another one's files.
bool take_service_lock() {
  std::string file;
  const std::uint32_t error = util::platform::take_single_instance_mutex(service_instance_id, file);
  if (error == winsys::ERROR_SUCCESS) return true;
  if (error == winsys::ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "nimbra_updater: a service already runs on the machine root %s\n",
                 winsys::machine_root().c_str());
  } else {
    std::fprintf(stderr, "nimbra_updater: the service's lock %s cannot be taken: %s (error %lu)\n", file.c_str(),
                 winsys::system_message(error).c_str(), static_cast<unsigned long>(error));
  }
  return false;
}

bool run_service() {
  // Every local process may open the API: its clients get what descriptors the system grants.
  if (!util::platform::raise_descriptor_limit()) {
    OSTREL_UTIL_LOG_WARNING(channel, "%s", "The limit on open descriptors could not be raised\n");
  }
  const std::u16string name = winsys::utf8_to_utf16(configuration::paths::service_name()).value_or(u"");
  windows::service service(name.c_str(), true, true, false);
  const std::uint32_t error = service.run();
  // What a failed start left behind goes before the process's static objects do.
  updater_core::shutdown_remains();
  if (error != winsys::ERROR_SUCCESS) {
    OSTREL_UTIL_LOG_ERROR(channel, "Service failed to run w/err 0x%08lx\n", static_cast<unsigned long>(error));
    return false;
  }
  return !service.start_failed();
}

}  // namespace

std::uint32_t exit_process(std::uint32_t code) {
  try {
    util::feature_flags::features::destroy();
    crash_reporting::sentry::destroy();
    ostrel::util::GlobalLoggerMgr::Instance().Flush(ostrel::util::TimeSpec::Infinite);
    return code;
  } catch (const std::exception&) {
    return failed;
  }
}

int entry(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const action chosen = choose_action(arguments);
  if (chosen == action::run_as_service) {
    // Before any thread starts: a stop that arrives while the service prepares is kept for the
    // service frame, which stops the service in order, rather than taken by the console's hook.
    winsys::keep_early_service_controls();
    // Before anything is swept or written: a second service would take the first one's files for
    // leftovers of a killed run.
    if (!take_service_lock()) return static_cast<int>(failed);
  }
  use_utf8_locale();
  crash_reporting::sentry::create(configuration::paths::updater_sentry_options(), nullptr,
                                  updater_core::crash_reporting_services());
  util::feature_flags::features::create();
  util::feature_flags::features::load("features.cfg");
  if (!ostrel::util::Console::IsInstanceCreated()) ostrel::util::Console::CreateInstance(false, true);
  util::logging::setup_logging("kelda", "updater");
  const ostrel::stream::OpenSSLInit openssl(true, 1024, 0x100000, true, true);
  configuration::paths::dump();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    OSTREL_UTIL_LOG_INFO(channel, "argv [%d]: %s\n", static_cast<int>(i), arguments[i].c_str());
  }
  // Repairs and cleans up after an earlier uninstall on every start, whatever the switches.
  installer::installer working;
  working.repair_permissions();
  working.clean_renamed_items();

  bool succeeded = true;
  switch (chosen) {
    case action::shadow:
      succeeded = shadow_launch(without_switch(arguments, "--shadow"));
      break;
    case action::uninstall:
    case action::uninstall_full:
    case action::install:
      succeeded = run_installer(chosen);
      break;
    case action::run_as_service:
      // An install cut short is finished before the service serves the product it left.
      working.finish_interrupted_install();
      succeeded = run_service();
      break;
    case action::help:
      log_help();
      break;
  }
  return static_cast<int>(exit_process(succeeded ? 0 : failed));
}

}  // namespace vexo::updater
