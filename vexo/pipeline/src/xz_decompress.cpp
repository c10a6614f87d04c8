/*
 * Decompresses an .xz file into another file through liblzma, in fixed-size steps, so memory use
 * does not grow with the file. The loop refills the input buffer when it runs empty and writes the
 * output buffer when it is full or the stream ends. Failures throw xz_exception, and whatever was
 * written by then stays in the output file for the caller to deal with.
 */
#include "vexo/pipeline/xz_decompress.h"

#include <lzma.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "vexo/util/platform/files.h"

namespace vexo::pipeline {

namespace {

// Large steps keep the calls into liblzma, the writes and the progress calls few: progress is
// reported once per output step (the depot job forwards it once per MiB).
constexpr std::size_t in_buffer_size = 64 << 10;
constexpr std::size_t out_buffer_size = 256 << 10;

struct file_close {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;

// lzma_end frees what the decoder allocated inside the stream, not the struct itself, which is a
// local of xz_decompress.
struct stream_end {
  void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

const char* decode_error_text(lzma_ret result) {
  switch (result) {
    case LZMA_MEM_ERROR:
      return "LZMA Decompressor: Memory allocation failed!";
    case LZMA_MEMLIMIT_ERROR:
      return "LZMA Decompressor: File needs more memory than the decoder's limit!";
    case LZMA_FORMAT_ERROR:
      return "LZMA Decompressor: File format not recognized, ensure this is a .xz file!";
    case LZMA_OPTIONS_ERROR:
      return "LZMA Decompressor: File contained unsupported compressor options!";
    case LZMA_DATA_ERROR:
      return "LZMA Decompressor: File data is corrupted!";
    case LZMA_BUF_ERROR:
      return "LZMA Decompressor: File data is truncated/incomplete!";
    default:
      return "LZMA Decompressor: Internal bug/error encountered!";
  }
}

}  // namespace

void xz_decompress(const boost::filesystem::path& input, const boost::filesystem::path& output,
                   const progress_function& progress, std::uint64_t max_output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // LZMA_CONCATENATED decodes several .xz streams in a row as one, and then LZMA_STREAM_END comes
  // only after LZMA_FINISH has been passed. LZMA_IGNORE_CHECK leaves the integrity checks stored
  // in the file unverified.
  const lzma_ret init = lzma_stream_decoder(&stream, xz_memory_limit, LZMA_CONCATENATED | LZMA_IGNORE_CHECK);
  if (init == LZMA_MEM_ERROR)
    throw xz_exception("Failed to initialize LZMA decompressor: could not allocate memory required!");
  if (init == LZMA_OPTIONS_ERROR)
    throw xz_exception("Failed to initialize LZMA decompressor: options error encountered!");
  if (init != LZMA_OK) throw xz_exception("Failed to initialize LZMA decompressor: internal bug/error encountered!");
  const std::unique_ptr<lzma_stream, stream_end> ender(&stream);

  file_ptr in(util::platform::fopen(input, "rb"));
  if (!in) throw xz_exception("Failed to open input file for decompressor");
  // Opening with "wb" empties an existing file, so this comes after the decoder is set up and the
  // input is open; a failure in either leaves the old output untouched.
  file_ptr out(util::platform::fopen(output, "wb"));
  if (!out) throw xz_exception("Failed to open output file for decompressor");
  // Whole steps go straight to the files, without a copy through stdio's buffers.
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  // setvbuf has to come before the first read or write on its stream.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);

  const std::unique_ptr<std::uint8_t[]> in_buffer(new std::uint8_t[in_buffer_size]);
  const std::unique_ptr<std::uint8_t[]> out_buffer(new std::uint8_t[out_buffer_size]);
  lzma_action action = LZMA_RUN;
  stream.next_out = out_buffer.get();
  stream.avail_out = out_buffer_size;
  lzma_ret result = LZMA_OK;
  while (result == LZMA_OK) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      stream.next_in = in_buffer.get();
      stream.avail_in = std::fread(in_buffer.get(), 1, in_buffer_size, in.get());
      if (std::ferror(in.get())) throw xz_exception("LZMA Decompressor: Read error:" + std::to_string(errno));
      // The last bytes read are still decoded, now with LZMA_FINISH, and no refill follows. If the
      // input stops too early, liblzma can make no progress and returns LZMA_BUF_ERROR, which ends
      // the loop.
      if (std::feof(in.get())) action = LZMA_FINISH;
    }
    result = lzma_code(&stream, action);
    if (stream.avail_out == 0 || result == LZMA_STREAM_END) {
      // total_out already counts the bytes waiting in the buffer, so the file never grows past
      // max_output. With a limit of 300000, the first 262144 bytes are written, and a second full
      // buffer, at 524288, throws before its write.
      if (stream.total_out > max_output) throw xz_exception("LZMA Decompressor: Output exceeds the expected size!");
      progress(stream.total_out);
      // Only the last step is short: for 300000 bytes in all, it writes 37856.
      const std::size_t filled = out_buffer_size - stream.avail_out;
      if (std::fwrite(out_buffer.get(), 1, filled, out.get()) != filled)
        throw xz_exception("LZMA Decompressor: Write error:" + std::to_string(errno));
      stream.next_out = out_buffer.get();
      stream.avail_out = out_buffer_size;
    }
  }
  in.reset();
  // Buffered bytes reach the file at the close; a failed close loses them.
  if (std::fclose(out.release()) != 0) throw xz_exception("LZMA Decompressor: Write error:" + std::to_string(errno));
  // Tested after the close, so the output then holds the steps completed before the error, without
  // the bytes decoded since the last write.
  if (result != LZMA_STREAM_END) throw xz_exception(decode_error_text(result));
  // Repeats the total already reported at the stream's end. progress is called without a test for
  // emptiness, unlike in xdelta_patcher::patch, so it must be callable.
  progress(stream.total_out);
}

}  // namespace vexo::pipeline
