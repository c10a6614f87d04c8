#pragma once
// The machine root: one folder that holds all emulated Windows machine state (drives,
// registry hives, services...). Tests give each case its own root, so nothing touches the
// real system and cases never share state. Thread-safe; the root is read from the
// environment on every call, so a test may change it between cases.

#include <string>
#include <string_view>

namespace winsys {

// $NIMBRA_MACHINE_ROOT when set and not empty; otherwise "nimbra/machine" under the user's
// data folder ($XDG_DATA_HOME, else $HOME/.local/share). Never ends with '/'.
std::string machine_root();

// Whether the path starts with a drive: a letter and ':' at its very start, nowhere else. The
// one rule every part of the project applies to tell a drive path.
bool has_drive(std::string_view path);

// Where a Windows path lives on this machine. A path with a drive ("C:\Program Files\x",
// "c:/x") maps under the root as "<root>/C/Program Files/x", with "." and ".." resolved the
// way Windows does (never above the drive). Any other path only has its backslashes turned
// into slashes.
std::string native_path(std::string_view windows_path);

}  // namespace winsys
