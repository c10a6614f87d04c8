#pragma once
// Writes raw bytes to a file (created or truncated; its folder must exist). Threading and
// failures as binary_stream. Writes are buffered: call close to learn whether everything reached
// the file ("Failed to close file!" otherwise); destruction closes without telling.

#include <cstddef>
#include <string>

#include "vexo/util/binary_stream.h"

namespace vexo::util {

class binary_output_stream : public binary_stream {
 public:
  explicit binary_output_stream(boost::filesystem::path path) : binary_stream(std::move(path)) {}

  // Opens for writing ("wb").
  void open();
  // Writes all bytes: "Failed to write data to file!" when not all were taken, "File must be
  // open for write() to work!" on a closed stream.
  void write(const std::string& data);
  void write(const void* data, std::size_t length);
  // Flushes and closes; "File must be open for close() to work!" on a closed stream.
  void close();
};

}  // namespace vexo::util
