/*
 * Drives a decoder through a delta by answering each result it returns with one of the caller's
 * callbacks, then asking for the next step. One chunk buffer is refilled on each need_input, and
 * any result not handled here is thrown as an error.
 */
#include "vcdiff/patch.h"

#include <memory>

namespace vcdiff {

std::uint64_t patch(const patch_files& files, const options& limits, std::size_t chunk_size) {
  // A read into an empty chunk would return 0 and pass for the end of the delta.
  if (chunk_size == 0) throw error(result::invalid_use, "the chunk size must not be 0");
  decoder decoding(limits);
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunk_size]);
  std::uint64_t delta_read = 0;
  bool delta_ended = false;
  for (;;) {
    const result step = decoding.decode();
    switch (step) {
      case result::need_input: {
        if (delta_ended) return decoding.total_out();
        const std::size_t size = files.read_delta(chunk.get(), chunk_size);
        // The empty chunk is still handed over as the final one, so the decoder itself judges
        // whether the delta is complete.
        delta_ended = size == 0;
        delta_read += size;
        if (files.on_progress) files.on_progress(delta_read);
        decoding.set_input(chunk.get(), size, delta_ended);
        break;
      }
      case result::need_source_block:
      case result::need_target_block: {
        const auto& read = step == result::need_source_block ? files.read_source : files.read_target;
        if (!read) throw error(result::unsupported, "the delta copies from the target already written");
        const std::uint64_t number = decoding.requested_block();
        std::uint8_t* const block = decoding.block_buffer();
        decoding.provide_block(number, block, read(number * limits.block_size, block, limits.block_size));
        break;
      }
      case result::output:
        files.write_target(decoding.output_data(), decoding.output_size());
        decoding.consume_output();
        break;
      case result::got_header:
      case result::window_start:
      case result::window_finish:
        break;
      default:
        throw error(step, decoding.message());
    }
  }
}

}  // namespace vcdiff
