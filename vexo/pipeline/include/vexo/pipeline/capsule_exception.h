#pragma once
// A failure of the capsule file's frame (open, magic, sizes, header JSON), with one of the
// reader's fixed texts.

#include <stdexcept>

namespace vexo::pipeline {

class capsule_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vexo::pipeline
