#pragma once
// The failure of a binary file stream: a misuse or an I/O error, with a fixed message.

#include <stdexcept>
#include <string>

namespace vexo::util {

class binary_stream_exception : public std::runtime_error {
 public:
  explicit binary_stream_exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vexo::util
