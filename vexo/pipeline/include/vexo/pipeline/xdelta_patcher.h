#pragma once
// Applies a VCDIFF delta (as xdelta3 writes it) to the older copy of a depot: reads the delta in
// 16384-byte chunks, takes 16384-byte blocks of the source as the decoder asks for them (keeping
// up to 512, 8 MiB, so that a block the delta returns to is read about once) and writes the new
// file to the output. Output beyond max_output (the depot's declared size) is a failure. Failures
// are logged ("pipeline", Error) and thrown as xdelta_exception "XDelta library error <message>
// <code>"; the streams stay open and belong to the caller. Stateless: any thread.

#include <cstdint>
#include <istream>
#include <ostream>

#include "vexo/pipeline/codec_exceptions.h"
#include "vexo/pipeline/progress_function.h"

namespace vexo::pipeline {

class xdelta_patcher {
 public:
  // progress (may be empty) gets the bytes of delta read so far.
  void patch(std::istream& source, std::istream& delta, std::ostream& output, const progress_function& progress,
             std::uint64_t max_output = UINT64_MAX) const;
};

}  // namespace vexo::pipeline
