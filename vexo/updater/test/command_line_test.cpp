/*
 * Pins down how the updater's arguments become an action and how a switch is taken out of them.
 * Whole elements are compared, the position of a switch does not matter to the choice, and a list
 * without a deciding switch falls back to help.
 */
#include "vexo/updater/command_line.h"

#include <gtest/gtest.h>

namespace {

using vexo::updater::action;
using vexo::updater::choose_action;

// Rank decides, not position: install wins over run_as_service though it comes second, and
// uninstall wins over install. Here --full counts only beside --uninstall; alone it gives help,
// and with --install it changes nothing.
TEST(CommandLineTest, FirstSwitchInTheFixedOrderDecides) {
  const struct {
    std::vector<std::string> arguments;
    action expected;
  } cases[] = {
      {{"nimbra_updater"}, action::help},
      {{}, action::help},
      {{"nimbra_updater", "--run-as-service"}, action::run_as_service},
      {{"nimbra_updater", "--install"}, action::install},
      {{"nimbra_updater", "--uninstall"}, action::uninstall},
      {{"nimbra_updater", "--uninstall", "--full"}, action::uninstall_full},
      {{"nimbra_updater", "--full", "--uninstall"}, action::uninstall_full},
      {{"nimbra_updater", "--full"}, action::help},
      {{"nimbra_updater", "--install", "--uninstall"}, action::uninstall},
      {{"nimbra_updater", "--run-as-service", "--install"}, action::install},
      {{"nimbra_updater", "--run-as-service", "--shadow"}, action::shadow},
      {{"nimbra_updater", "--full", "--install"}, action::install},
      // The program path is searched too.
      {{"--install"}, action::install},
      // Exact elements only: no case folding, single dashes, values or abbreviations.
      {{"nimbra_updater", "--Install"}, action::help},
      {{"nimbra_updater", "-install"}, action::help},
      {{"nimbra_updater", "--install=yes"}, action::help},
      {{"nimbra_updater", "--inst"}, action::help},
      {{"nimbra_updater", "--run-as-service "}, action::help},
      {{"nimbra_updater", "--RUN-AS-SERVICE"}, action::help},
      {{"nimbra_updater", "--shadow-copy"}, action::help},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_action(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

// Both copies of --shadow go and the rest keeps its order; --Shadow stays, as the comparison
// respects case.
TEST(CommandLineTest, SwitchIsRemovedEverywhereInOrder) {
  EXPECT_EQ(vexo::updater::without_switch({"/opt/x", "--shadow", "--install", "--shadow", "a"}, "--shadow"),
            (std::vector<std::string>{"/opt/x", "--install", "a"}));
  EXPECT_EQ(vexo::updater::without_switch({"--Shadow"}, "--shadow"), (std::vector<std::string>{"--Shadow"}));
}

}  // namespace
