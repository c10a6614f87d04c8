#pragma once
// The loop over the iterations of a derivation that follow the first one. Internal to the
// library; pure, any thread may use it.

namespace ostrel {
namespace crypto {

// Calls step count - 1 times (not at all for a count of 0 or 1). It counts down, so that the
// largest count its type holds ends as well: a counter running up to that count would wrap to 0
// and never stop.
template <typename Count, typename Step>
void ForEachLaterIteration(Count count, const Step& step) {
  for (Count left = count; left > 1; --left) step();
}

}  // namespace crypto
}  // namespace ostrel
