#pragma once
// Registration of COM libraries, in place of running the system's regsvr32.exe with "/s", and
// "/u" to unregister. This machine loads no libraries: a registration is recorded by the
// library's path in "<root>/winsys/registered_libraries.json" ({"libraries": [...]}) and every
// call is kept with its arguments in "<root>/winsys/regsvr32_calls.json" ({"calls": [[...]]}),
// so tests can check effects. Thread-safe and safe between processes (one lock around each
// change; files replaced whole).

#include <string>
#include <vector>

namespace winsys {

// regsvr32's exit codes that this layer gives.
constexpr int regsvr32_success = 0;
constexpr int regsvr32_bad_arguments = 1;
constexpr int regsvr32_load_failed = 3;

// Runs "regsvr32" with the arguments ("/u" and "/s" in any order, then one library path, a
// native path): registers (or unregisters) a library that exists as a regular file. Returns the
// exit code: regsvr32_load_failed when the library is missing or not a regular file,
// regsvr32_bad_arguments for any other argument list. False (with errno set) when the call
// could not be recorded; exit_code is then untouched.
bool run_regsvr32(const std::vector<std::string>& arguments, int& exit_code);

// The libraries registered now, in the order of their registration.
std::vector<std::string> registered_libraries();

// The argument lists of the calls so far, oldest first.
std::vector<std::vector<std::string>> regsvr32_calls();

}  // namespace winsys
