#pragma once
// Bases of objects owned through std::shared_ptr: base_object is the empty polymorphic root;
// shared_object<T> lets T hand out shared pointers to itself (shared_from_this), which fails
// with std::bad_weak_ptr while no shared pointer owns the object. Nothing to synchronise.

#include <memory>

#include "vexo/util/non_copyable.h"

namespace vexo::util {

class base_object : public non_copyable {
 public:
  ~base_object() override = default;
};

template <typename T>
class shared_object : public base_object, public std::enable_shared_from_this<T> {
 public:
  ~shared_object() override = default;
};

}  // namespace vexo::util
