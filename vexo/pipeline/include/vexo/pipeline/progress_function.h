#pragma once
// What the decompressor and the patcher report progress through: an amount of bytes so far,
// called many times on the codec's thread.

#include <cstdint>
#include <functional>

namespace vexo::pipeline {

using progress_function = std::function<void(std::uint64_t amount)>;

}  // namespace vexo::pipeline
