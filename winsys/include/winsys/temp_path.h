#pragma once
// The temporary folder (GetTempPathW): $TMPDIR when it holds an absolute path, else /tmp, always
// with a trailing separator as Windows gives it. The real folder of this machine, not one under
// the machine root. Any thread; the environment is read on every call.

#include <string>

namespace winsys {

std::string get_temp_path();

}  // namespace winsys
