/*
 * Decides from the raw argument list which action a run performs, and rebuilds that list without a
 * given switch so that it can be handed on to another process.
 */
#include "vexo/updater/command_line.h"

#include <algorithm>

namespace vexo::updater {
namespace {

bool has(const std::vector<std::string>& arguments, const char* name) {
  return std::find(arguments.begin(), arguments.end(), name) != arguments.end();
}

}  // namespace

action choose_action(const std::vector<std::string>& arguments) {
  // Tested first, so "--install --shadow" gives shadow; the copy, started without "--shadow", then
  // gets install.
  if (has(arguments, "--shadow")) return action::shadow;
  // "--full" counts only beside "--uninstall"; alone it ends in help.
  if (has(arguments, "--uninstall")) return has(arguments, "--full") ? action::uninstall_full : action::uninstall;
  if (has(arguments, "--install")) return action::install;
  if (has(arguments, "--run-as-service")) return action::run_as_service;
  return action::help;
}

std::vector<std::string> without_switch(const std::vector<std::string>& arguments, const std::string& name) {
  std::vector<std::string> rest;
  std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(rest),
               [&](const std::string& argument) { return argument != name; });
  return rest;
}

}  // namespace vexo::updater
