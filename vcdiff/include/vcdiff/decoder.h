#pragma once
// A streaming decoder of VCDIFF deltas (RFC 3284) with the extensions of xdelta3's delta files:
// the application header, an Adler-32 checksum per window and LZMA compression of the window
// sections. The caller pushes the delta in chunks and answers what decode() asks for: more
// input, a block of the source (or of the target already written), or the writing of a finished
// target window. Memory stays within one window (its delta bytes, its target bytes and the LZMA
// decoder's state) and a cache of recently used blocks (options::cache_blocks), whatever the
// size of the files; windows, addresses and the output are checked against the source, the
// target and the limits below.
// Threading: none inside; one thread at a time uses a decoder. Buffers handed in stay the
// caller's and must live as long as each call below says.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vcdiff {

// What decode() reports: a request to the caller, a step passed, or (negative) an error.
enum class result : int {
  need_input = 1,         // hand the next chunk to set_input; after the final chunk: complete
  output = 2,             // a target window is ready: write output_data(), then consume_output()
  need_source_block = 3,  // hand source block requested_block() to provide_block
  got_header = 4,         // the file header was read
  window_start = 5,       // a window was read and checked; it is decoded next
  window_finish = 6,      // the window's output was consumed
  need_target_block = 7,  // like need_source_block, from the target written so far
  invalid_input = -1,     // corrupt or truncated delta, or one that does not fit its source
  too_large = -2,         // a window or the whole output exceeds the limits
  unsupported = -3,       // a secondary compressor or code table this decoder lacks
  checksum_mismatch = -4,  // a window's target differs from its Adler-32 checksum
  invalid_use = -5,       // the caller broke the protocol (wrong block, output not consumed)
};

// Limits and choices of one decoding.
struct options {
  // Blocks of the source and of the target are requested in this size (at least 1).
  std::uint32_t block_size = 16384;
  // How many of the blocks requested the decoder keeps (at least 1): the 64 read last, and of
  // those asked for again later the most recently used. Deltas whose copies keep returning to
  // the same places then read each block about once, while a delta read straight through reuses
  // the memory of the few last blocks. Memory for them is taken as blocks arrive, up to
  // cache_blocks × block_size.
  std::uint32_t cache_blocks = 512;
  // All windows together may produce no more (a delta's declared size, against bombs).
  std::uint64_t max_target_size = UINT64_MAX;
  // One target window may be no larger; xdelta3 never writes larger ones.
  std::uint32_t max_window_size = 16u << 20;
  // Compare each window's target with its Adler-32 checksum when it carries one.
  bool verify_checksums = true;
};

// The name of a result, for messages.
const char* to_string(result value);

class decoder {
 public:
  explicit decoder(const options& limits = options());
  ~decoder();
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  // The next chunk of the delta; `final` when nothing follows it (an empty final chunk is
  // fine). The bytes must stay valid until decode() returns need_input.
  void set_input(const std::uint8_t* data, std::size_t size, bool final);

  // Decodes until the caller must act. need_input after the final chunk means the delta was
  // complete. An error is sticky: every later call returns it again.
  result decode();

  // The block asked for by need_source_block or need_target_block.
  std::uint64_t requested_block() const;
  // Where the caller may read the requested block to (room for block_size bytes), which spares
  // provide_block a copy; valid until provide_block.
  std::uint8_t* block_buffer();
  // Answers a block request with the `size` bytes of that block, which starts at number ×
  // block_size; fewer than block_size only where the file ends. The decoder keeps a copy (none
  // when they are at block_buffer()); the bytes need to live only during the call.
  void provide_block(std::uint64_t number, const std::uint8_t* data, std::size_t size);

  // The target window reported by output; valid until consume_output().
  const std::uint8_t* output_data() const;
  std::size_t output_size() const;
  void consume_output();

  // Bytes of target produced so far.
  std::uint64_t total_out() const;
  // What went wrong, after an error.
  const std::string& message() const;

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace vcdiff
