#pragma once
// The base of the module's classes that must not be copied: an empty polymorphic base whose copy
// construction and copy assignment are deleted. Nothing to synchronise.

namespace vexo::util {

class non_copyable {
 public:
  non_copyable(const non_copyable&) = delete;
  non_copyable& operator=(const non_copyable&) = delete;
  virtual ~non_copyable() = default;

 protected:
  non_copyable() = default;
};

}  // namespace vexo::util
