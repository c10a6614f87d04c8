/*
 * Reads a file front to back through the C stream that the base class opens and closes. Without an
 * open file the reads and size throw, while eof answers true. A short read ends the data for
 * read_chunk but is an error for read_exactly.
 */
#include "vexo/util/binary_input_stream.h"

#include <sys/stat.h>

#include "vexo/util/binary_stream_exception.h"

namespace vexo::util {

void binary_input_stream::open() { binary_stream::open("rb"); }

bool binary_input_stream::eof() const { return file_ == nullptr || std::feof(file_) != 0; }

std::string binary_input_stream::read_chunk() {
  std::string chunk;
  if (file_ == nullptr) throw binary_stream_exception("File must be open for read_chunk() to work!");
  read_chunk(chunk);
  return chunk;
}

// False means nothing was read. A file of exactly two chunks gives true twice, then a third call
// reads 0 bytes, returns false and makes eof true.
bool binary_input_stream::read_chunk(std::string& chunk) {
  if (file_ == nullptr) throw binary_stream_exception("File must be open for read_chunk() to work!");
  chunk.resize(chunk_size);
  const std::size_t count = std::fread(chunk.data(), 1, chunk_size, file_);
  chunk.resize(count);
  // An error would look like the end of the file, and a loop waiting for eof never ends.
  if (count < chunk_size && std::ferror(file_) != 0) {
    // Left set, the flag would make a later short read at the plain end of the file throw too.
    std::clearerr(file_);
    throw binary_stream_exception("Failed to read data from file!");
  }
  return count != 0;
}

std::size_t binary_input_stream::read_exactly(std::string& buffer, std::size_t count) {
  if (file_ == nullptr) throw binary_stream_exception("File must be open for read_exactly() to work!");
  // The buffer is not grown: the caller sizes it to at least count beforehand. A failed read may
  // already have overwritten part of it.
  if (buffer.size() < count || std::fread(buffer.data(), 1, count, file_) != count)
    throw binary_stream_exception("Did not read expected number of bytes!");
  return count;
}

std::int64_t binary_input_stream::size() {
  if (file_ == nullptr) throw binary_stream_exception("Cannot determine file size if file is not open!");
  struct stat info;
  if (fstat(fileno(file_), &info) != 0) throw binary_stream_exception("Cannot determine file size if file is not open!");
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace vexo::util
