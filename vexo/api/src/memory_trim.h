#pragma once
// Gives freed memory back to the system at the end of a large piece of work: the allocator keeps
// the blocks that a large frame's document, objects or text took, for reuse, so the tens of
// megabytes one such frame needs would stay with the process after it (and with each thread
// that handled one). Made before the work's objects, it trims once they are freed. Any thread.

#include <cstddef>

namespace vexo::api {

class memory_trim {
 public:
  // Work on size bytes is large from a megabyte on: below that what it keeps is small.
  explicit memory_trim(std::size_t size);
  ~memory_trim();

  memory_trim(const memory_trim&) = delete;
  memory_trim& operator=(const memory_trim&) = delete;

 private:
  const bool large_;
};

}  // namespace vexo::api
