#pragma once
// patch_files over open POSIX file descriptors: the delta is read from its current position,
// the source by offset, the target is written from its current position, which must be the
// start of its file, and read back by offset (so the target's descriptor needs read access
// when a delta copies from earlier target). The descriptors stay the caller's. A failed
// system call throws std::system_error.

#include "vcdiff/patch.h"

namespace vcdiff {

patch_files descriptor_files(int delta, int source, int target);

}  // namespace vcdiff
