#pragma once
// Decodes the sections of one kind (data, instructions or addresses) that xdelta3 compressed with
// LZMA. They form one .xz stream across the windows: the first section starts it, each one is
// flushed where its window's part ends, and the stream is never finished. One thread at a time;
// the destructor frees the decoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include <lzma.h>

namespace vcdiff {
namespace detail {

class lzma_section {
 public:
  // The decoder may take no more than memory_limit bytes (the stream's dictionary decides).
  explicit lzma_section(std::uint64_t memory_limit) : memory_limit_(memory_limit) {}
  ~lzma_section() { lzma_end(&stream_); }
  lzma_section(const lzma_section&) = delete;
  lzma_section& operator=(const lzma_section&) = delete;

  // Decodes the next section, all of `in`, into exactly out_size bytes at `out`. False, with the
  // reason in `why`, when the stream is corrupt, the section ends early or has bytes left after
  // out_size, or the stream needs more memory; the stream is unusable afterwards.
  bool decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size,
              std::string& why);

 private:
  std::uint64_t memory_limit_;
  bool started_ = false;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace detail
}  // namespace vcdiff
