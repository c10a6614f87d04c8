/*
 * Owns the C stream of one path: open refuses a second open, and the destructor closes what is
 * still open.
 */
#include "vexo/util/binary_stream.h"

#include "vexo/util/binary_stream_exception.h"
#include "vexo/util/platform/files.h"

namespace vexo::util {

binary_stream::binary_stream(boost::filesystem::path path) : path_(std::move(path)) {}

binary_stream::~binary_stream() { _close(); }

void binary_stream::open(const std::string& mode) {
  if (file_ != nullptr) throw binary_stream_exception("File already open!");
  file_ = platform::fopen(path_, mode);
  if (file_ == nullptr) throw binary_stream_exception("Failed to open file!");
}

int binary_stream::_close() {
  if (file_ == nullptr) return 0;
  FILE* const file = file_;
  // Cleared first because the FILE is gone even when fclose fails, and closing it twice is
  // undefined.
  file_ = nullptr;
  return std::fclose(file);
}

}  // namespace vexo::util
