#include "winsys/global_memory.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace winsys {
namespace {

struct block {
  void* data = nullptr;
  std::size_t size = 0;
  bool moveable = false;
  std::uint32_t locks = 0;

  ~block() { std::free(data); }
};

// Every live block by handle, so that an unknown handle is refused instead of being followed.
// A movable block's handle is the address of its record, which no block's data can share.
struct block_table {
  std::mutex mutex;
  std::unordered_map<hglobal, std::unique_ptr<block>> blocks;

  // Null with errno EBADF when the handle is unknown. Call under the mutex.
  block* find(hglobal handle) {
    const auto it = blocks.find(handle);
    if (it == blocks.end()) {
      errno = EBADF;
      return nullptr;
    }
    return it->second.get();
  }
};

// Never destroyed: handles may be freed by static destructors.
block_table& table() {
  static block_table* instance = new block_table;
  return *instance;
}

}  // namespace

hglobal global_alloc(std::uint32_t flags, std::size_t bytes) {
  if ((flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto record = std::make_unique<block>();
  // A zero-byte block still gets its own address, as the system's does.
  const std::size_t allocated = bytes == 0 ? 1 : bytes;
  record->data = (flags & GMEM_ZEROINIT) ? std::calloc(1, allocated) : std::malloc(allocated);
  if (record->data == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  record->size = bytes;
  record->moveable = (flags & GMEM_MOVEABLE) != 0;
  const hglobal handle = record->moveable ? static_cast<hglobal>(record.get()) : record->data;

  block_table& blocks = table();
  std::lock_guard<std::mutex> guard(blocks.mutex);
  blocks.blocks.emplace(handle, std::move(record));
  return handle;
}

void* global_lock(hglobal handle) {
  block_table& blocks = table();
  std::lock_guard<std::mutex> guard(blocks.mutex);
  block* found = blocks.find(handle);
  if (found == nullptr) return nullptr;
  if (found->moveable) ++found->locks;
  return found->data;
}

bool global_unlock(hglobal handle) {
  block_table& blocks = table();
  std::lock_guard<std::mutex> guard(blocks.mutex);
  block* found = blocks.find(handle);
  if (found == nullptr) return false;
  errno = 0;
  if (!found->moveable || found->locks == 0) return false;
  return --found->locks > 0;
}

hglobal global_free(hglobal handle) {
  if (handle == nullptr) return nullptr;
  block_table& blocks = table();
  std::lock_guard<std::mutex> guard(blocks.mutex);
  const auto it = blocks.blocks.find(handle);
  if (it == blocks.blocks.end()) {
    errno = EBADF;
    return handle;
  }
  blocks.blocks.erase(it);
  return nullptr;
}

std::size_t global_size(hglobal handle) {
  block_table& blocks = table();
  std::lock_guard<std::mutex> guard(blocks.mutex);
  block* found = blocks.find(handle);
  return found == nullptr ? 0 : found->size;
}

}  // namespace winsys
