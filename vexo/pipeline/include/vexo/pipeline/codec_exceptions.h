#pragma once
// The failures of the depot codecs, one class per codec, each carrying only its message.

#include <stdexcept>

namespace vexo::pipeline {

class evp_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class xdelta_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class xz_exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vexo::pipeline
