#pragma once
// What a piece of work costs in resident memory: how far the process's peak rose above where it
// stood when the work began (Linux resets the peak through /proc/self/clear_refs), with what the
// allocator kept of earlier work given back first, so that work is not measured in memory other
// work left resident. Not measured under the sanitizers, whose allocators keep freed memory
// aside. One thread at a time.

#include <cstddef>
#include <functional>

namespace vexo::api::test {

// Whether the process's memory tells what its own code costs (no sanitizer runtime).
bool memory_measured();

// Runs work and gives how many bytes the resident peak rose above the resident size before it.
std::size_t resident_peak_growth(const std::function<void()>& work);

}  // namespace vexo::api::test
