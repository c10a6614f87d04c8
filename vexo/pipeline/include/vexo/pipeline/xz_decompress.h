#pragma once
// Decompresses a whole .xz file (concatenated streams too; the checks inside are not verified)
// into a new file at the output path, reading 64 KiB and writing 256 KiB at a time, calling
// progress with the output's size so far after each write. Output beyond max_output (the depot's
// declared size) stops the decoding with "LZMA Decompressor: Output exceeds the expected size!";
// a stream whose decoder would need more than xz_memory_limit stops it, before that memory is
// taken, with "LZMA Decompressor: File needs more memory than the decoder's limit!". Failures
// throw xz_exception and leave a partial output file for the caller to remove. Stateless: any
// thread.

#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "vexo/pipeline/codec_exceptions.h"
#include "vexo/pipeline/progress_function.h"

namespace vexo::pipeline {

// What the decoder of one .xz stream may take: twice what xz -9 (a 64 MiB dictionary) needs.
constexpr std::uint64_t xz_memory_limit = std::uint64_t(128) << 20;

void xz_decompress(const boost::filesystem::path& input, const boost::filesystem::path& output,
                   const progress_function& progress, std::uint64_t max_output = UINT64_MAX);

}  // namespace vexo::pipeline
