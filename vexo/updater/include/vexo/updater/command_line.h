#pragma once
// The updater's switches: exact, case-sensitive elements of the argument list (the program path
// included), looked for in a fixed order whatever their position. Stateless: any thread.

#include <string>
#include <vector>

namespace vexo::updater {

enum class action : int {
  shadow = 1,          // "--shadow": run a checked copy from a private temporary folder
  uninstall = 2,       // "--uninstall"
  uninstall_full = 3,  // "--uninstall" with "--full" anywhere
  install = 4,         // "--install"
  run_as_service = 5,  // "--run-as-service"
  help = 6,            // none of them
};

// The first of "--shadow", "--uninstall", "--install", "--run-as-service" found in the list.
action choose_action(const std::vector<std::string>& arguments);

// The list without any element equal to the switch, in the same order.
std::vector<std::string> without_switch(const std::vector<std::string>& arguments, const std::string& name);

}  // namespace vexo::updater
