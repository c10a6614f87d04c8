#pragma once
// Helpers shared by the allocator, heap and reference-count tests: checking a thrown
// Exception, and allocators that record or refuse what they are asked. Test threads may share
// a RecordingAllocator; it locks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "ostrel/util/Allocator.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace test {

// Runs f and expects it to throw an Exception with this code and message.
template <typename F>
void ExpectException(F&& f, OSTREL_UTIL_ERROR_CODE code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, code);
    EXPECT_EQ(e.message, message);
  }
}

// Hands out blocks aligned to `alignment` (so an AlignedAllocator over it finds no slack to
// add) and records every live block with its size; frees what is left when destroyed.
class RecordingAllocator : public Allocator {
 public:
  explicit RecordingAllocator(std::size_t alignment_ = 16) : alignment(alignment_) {}
  ~RecordingAllocator() override {
    for (const auto& block : blocks) std::free(block.first);
  }

  const char* GetName() const override { return "RecordingAllocator"; }
  void* Alloc(std::size_t size) override {
    if (size == 0) return nullptr;
    void* ptr = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    std::lock_guard<std::mutex> guard(mutex);
    blocks[ptr] = size;
    return ptr;
  }
  void Free(void* ptr, std::size_t size) override {
    if (ptr == nullptr) return;
    std::lock_guard<std::mutex> guard(mutex);
    const auto it = blocks.find(ptr);
    ASSERT_NE(it, blocks.end()) << "freed a block it did not hand out";
    EXPECT_EQ(it->second, size) << "freed with another size";
    blocks.erase(it);
    std::free(ptr);
  }

  std::size_t LiveBlocks() {
    std::lock_guard<std::mutex> guard(mutex);
    return blocks.size();
  }

 private:
  const std::size_t alignment;
  std::mutex mutex;
  std::map<void*, std::size_t> blocks;
};

// Has no memory: gives null, or throws Exception 8 like the default allocator.
class ExhaustedAllocator : public Allocator {
 public:
  explicit ExhaustedAllocator(bool throws_) : throws(throws_) {}
  const char* GetName() const override { return "ExhaustedAllocator"; }
  void* Alloc(std::size_t) override {
    if (throws) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void Free(void*, std::size_t) override {}

 private:
  const bool throws;
};

}  // namespace test
}  // namespace util
}  // namespace ostrel
