/*
 * Remembers whether size reached 1 MiB (1048576 bytes); if so, destruction trims.
 */
#include "memory_trim.h"

#include <malloc.h>

namespace vexo::api {

memory_trim::memory_trim(std::size_t size) : large_(size >= (std::size_t{1} << 20)) {}

memory_trim::~memory_trim() {
  if (large_) malloc_trim(0);
}

}  // namespace vexo::api
