// The stand-in regsvr32: exit codes, the list of registered libraries and the journal of calls.

#include "winsys/library_registration.h"

#include <gtest/gtest.h>

#include "scoped_machine_root.h"

namespace {

using winsys::run_regsvr32;

// The rows run in order against one machine root, so each expected list is the state left by the
// rows before it. Registering twice keeps one entry, failed calls change nothing, and
// unregistering a library that is no longer listed still succeeds.
TEST(library_registration, calls_register_unregister_and_are_kept) {
  winsys_test::scoped_machine_root root;
  const std::string library = root / "a.dll";
  winsys_test::write_file(library, "MZ");
  struct call_case {
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> registered;
  } cases[] = {
      {{"/s", library}, winsys::regsvr32_success, {library}},
      {{"/s", library}, winsys::regsvr32_success, {library}},
      {{"/s", root / "missing.dll"}, winsys::regsvr32_load_failed, {library}},
      {{"/s", root.path()}, winsys::regsvr32_load_failed, {library}},
      {{"/s"}, winsys::regsvr32_bad_arguments, {library}},
      {{"/s", library, library}, winsys::regsvr32_bad_arguments, {library}},
      {{"/u", "/s", library}, winsys::regsvr32_success, {}},
      {{"/s", "/u", library}, winsys::regsvr32_success, {}},
  };
  std::vector<std::vector<std::string>> calls;
  for (const auto& c : cases) {
    // A true return only means the call was carried out; a failed load or bad arguments show in
    // the exit code.
    int exit_code = -1;
    ASSERT_TRUE(run_regsvr32(c.arguments, exit_code));
    EXPECT_EQ(exit_code, c.exit_code) << c.arguments.size();
    EXPECT_EQ(winsys::registered_libraries(), c.registered);
    // Failed calls belong in the journal too, with their arguments in the order given.
    calls.push_back(c.arguments);
  }
  EXPECT_EQ(winsys::regsvr32_calls(), calls);
}

}  // namespace
