#pragma once
// Decompresses a whole .xz file (concatenated streams too; the checks inside are not verified)
// into a new file at the output path, in 10000-byte steps, calling progress with the output's
// size so far. Output beyond max_output (the depot's declared size) stops the decoding with
// "LZMA Decompressor: Output exceeds the expected size!". Failures throw xz_exception and leave
// a partial output file for the caller to remove. Stateless: any thread.

#include <cstdint>

#include <boost/filesystem/path.hpp>

#include "vexo/pipeline/codec_exceptions.h"
#include "vexo/pipeline/progress_function.h"

namespace vexo::pipeline {

void xz_decompress(const boost::filesystem::path& input, const boost::filesystem::path& output,
                   const progress_function& progress, std::uint64_t max_output = UINT64_MAX);

}  // namespace vexo::pipeline
