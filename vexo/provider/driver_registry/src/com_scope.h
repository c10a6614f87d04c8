#pragma once
// Enters COM on the calling thread for a scope and leaves it again when entry succeeded, so
// every entry is paired. Used on one thread only.

#include "winsys/com.h"

namespace vexo::driver_registry {

class com_scope {
 public:
  explicit com_scope(std::uint32_t coinit) : result_(winsys::co_initialize_ex(nullptr, coinit)) {}
  ~com_scope() {
    if (result_ >= 0) winsys::co_uninitialize();
  }
  com_scope(const com_scope&) = delete;
  com_scope& operator=(const com_scope&) = delete;

  winsys::hresult result() const { return result_; }

 private:
  const winsys::hresult result_;
};

}  // namespace vexo::driver_registry
