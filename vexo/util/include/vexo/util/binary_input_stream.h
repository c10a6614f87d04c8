#pragma once
// Reads a file as raw bytes in chunks of 0x20000 bytes. Threading and failures as binary_stream;
// a read that fails other than at the end of the file throws "Failed to read data from file!".

#include <cstdint>
#include <string>

#include "vexo/util/binary_stream.h"

namespace vexo::util {

class binary_input_stream : public binary_stream {
 public:
  static constexpr std::size_t chunk_size = 0x20000;

  explicit binary_input_stream(boost::filesystem::path path) : binary_stream(std::move(path)) {}

  // Opens for reading ("rb").
  void open();
  // True once a read met the end of the file; true for a stream that is not open.
  bool eof() const;
  // Up to one chunk; empty at the end of the file (a file whose size is a multiple of the chunk
  // ends with one empty chunk).
  std::string read_chunk();
  // The same into chunk; true when at least one byte came.
  bool read_chunk(std::string& chunk);
  // Reads count bytes into the first count bytes of buffer, which holds at least that many;
  // "Did not read expected number of bytes!" when fewer came. Returns count.
  std::size_t read_exactly(std::string& buffer, std::size_t count);
  // The file's size in bytes; the read position is kept.
  std::int64_t size();
};

}  // namespace vexo::util
