#pragma once
// Global memory: the blocks that Windows clipboard and shell interfaces take, named by a
// handle. A fixed block's handle is its address; a movable block's handle is a separate token
// that global_lock turns into the address. Every function is thread-safe; a failure sets errno,
// so winsys::last_error () gives the Windows code (8 out of memory, 6 invalid handle,
// 87 invalid flags).

#include <cstddef>
#include <cstdint>

namespace winsys {

using hglobal = void*;

constexpr std::uint32_t GMEM_FIXED = 0x0000;
constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
constexpr std::uint32_t GPTR = GMEM_FIXED | GMEM_ZEROINIT;
constexpr std::uint32_t GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// A new block of `bytes` bytes (zeroed with GMEM_ZEROINIT); null on failure.
hglobal global_alloc(std::uint32_t flags, std::size_t bytes);

// The block's address; for a movable block also counts one more lock. Null for an unknown
// handle.
void* global_lock(hglobal handle);

// Counts one lock less on a movable block. True while the block is still locked; false once
// it is unlocked (errno 0), for a fixed block (errno 0) and for an unknown handle (errno set).
bool global_unlock(hglobal handle);

// Releases a block, locked or not. Null on success (and for a null handle); the handle itself
// when it is unknown.
hglobal global_free(hglobal handle);

// The size the block was allocated with; 0 for an unknown handle (errno set).
std::size_t global_size(hglobal handle);

}  // namespace winsys
