/*
 * Runs a single liblzma decoder over successive sections, so what it learned from one section
 * serves the next. The first decode call sets the decoder up under the memory limit; later calls
 * only point it at new buffers, so sections must come in stream order.
 */
#include "lzma_section.h"

namespace vcdiff {
namespace detail {
namespace {

const char* lzma_reason(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
      return "not an .xz stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported .xz options";
    case LZMA_DATA_ERROR:
      return "corrupt data";
    case LZMA_BUF_ERROR:
      return "truncated data";
    default:
      return "decoder failure";
  }
}

}  // namespace

bool lzma_section::decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                          std::size_t out_size, std::string& why) {
  if (!started_) {
    const lzma_ret code = lzma_stream_decoder(&stream_, memory_limit_, 0);
    if (code != LZMA_OK) {
      why = std::string("LZMA: ") + lzma_reason(code);
      return false;
    }
    started_ = true;
  }
  stream_.next_in = in;
  stream_.avail_in = in_size;
  stream_.next_out = out;
  stream_.avail_out = out_size;
  lzma_ret code = LZMA_OK;
  // LZMA_RUN, not LZMA_FINISH, because more sections may follow. The loop ends once either buffer
  // is used up, and the checks below then require that both are.
  do {
    code = lzma_code(&stream_, LZMA_RUN);
  } while (code == LZMA_OK && stream_.avail_out != 0 && stream_.avail_in != 0);
  if (code != LZMA_OK && code != LZMA_STREAM_END) {
    why = std::string("LZMA: ") + lzma_reason(code);
    return false;
  }
  if (stream_.avail_out != 0) {
    why = "LZMA: the section ends before its declared size";
    return false;
  }
  if (stream_.avail_in != 0) {
    why = "LZMA: bytes left after the declared size";
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace vcdiff
