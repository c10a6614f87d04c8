/*
 * Replaces a file's content through the base class's C stream, turning short writes and failed
 * closes into exceptions.
 */
#include "vexo/util/binary_output_stream.h"

#include "vexo/util/binary_stream_exception.h"

namespace vexo::util {

void binary_output_stream::open() { binary_stream::open("wb"); }

void binary_output_stream::write(const std::string& data) { write(data.data(), data.size()); }

void binary_output_stream::write(const void* data, std::size_t length) {
  if (file_ == nullptr) throw binary_stream_exception("File must be open for write() to work!");
  if (std::fwrite(data, 1, length, file_) != length) throw binary_stream_exception("Failed to write data to file!");
}

void binary_output_stream::close() {
  if (file_ == nullptr) throw binary_stream_exception("File must be open for close() to work!");
  // fclose flushes buffered bytes, so a full disk may show only here. The base destructor ignores
  // this result; callers that need it call close themselves.
  if (_close() != 0) throw binary_stream_exception("Failed to close file!");
}

}  // namespace vexo::util
