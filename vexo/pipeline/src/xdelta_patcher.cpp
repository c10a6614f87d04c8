/*
 * Applies a delta to a source stream and writes the patched result, leaving the decoding to
 * vcdiff::patch. The three streams are wrapped in callbacks that the decoder calls as it needs
 * data, and its errors are logged and rethrown as xdelta_exception. Output is written as it is
 * produced, so a failed patch can leave part of the file behind.
 */
#include "vexo/pipeline/xdelta_patcher.h"

#include <string>

#include "log.h"
#include "vcdiff/patch.h"

namespace vexo::pipeline {

namespace {

constexpr std::size_t block_size = 16384;

// Reads up to size bytes; fewer only at the stream's end. A stream that fails otherwise throws.
std::size_t read_some(std::istream& stream, std::uint8_t* buffer, std::size_t size, const char* what) {
  stream.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
  if (stream.bad()) throw xdelta_exception(std::string("Failed to read the ") + what);
  const std::size_t got = static_cast<std::size_t>(stream.gcount());
  // A read that meets the end sets both eofbit and failbit; with them cleared, the short count
  // alone tells of the end.
  if (got < size) stream.clear(stream.rdstate() & ~(std::ios::failbit | std::ios::eofbit));
  return got;
}

}  // namespace

void xdelta_patcher::patch(std::istream& source, std::istream& delta, std::ostream& output,
                           const progress_function& progress, std::uint64_t max_output) const {
  vcdiff::patch_files files;
  files.read_delta = [&delta](std::uint8_t* buffer, std::size_t size) {
    return read_some(delta, buffer, size, "delta");
  };
  files.read_source = [&source](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
    // Offsets may jump in either direction, and seekg does nothing on a stream still marked as
    // failed.
    source.clear();
    source.seekg(static_cast<std::streamoff>(offset));
    // An offset that can't be reached is reported as no bytes, not as an exception.
    if (!source) return std::size_t{0};
    return read_some(source, buffer, size, "source");
  };
  files.write_target = [&output](const std::uint8_t* data, std::size_t size) {
    output.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!output) throw xdelta_exception("Failed to write the patched file");
  };
  if (progress) files.on_progress = progress;
  vcdiff::options limits;
  limits.block_size = block_size;
  limits.max_target_size = max_output;
  // The depot's digest is compared afterwards; the windows' own checksums are not.
  limits.verify_checksums = false;
  try {
    vcdiff::patch(files, limits, block_size);
  } catch (const vcdiff::error& failure) {
    const int code = static_cast<int>(failure.code());
    VEXO_PIPELINE_LOG_ERROR("XDelta3 stream decode error %s %d\n", failure.what(), code);
    throw xdelta_exception("XDelta library error " + std::string(failure.what()) + " " + std::to_string(code));
  }
}

}  // namespace vexo::pipeline
