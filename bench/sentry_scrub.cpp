// Scrubbing report texts of personal data (scrub_pii: its rules, in order, and the hashed
// drive paths one at a time) beside the reference of a single regular-expression pass over the
// same text (std::regex_replace of the markup rule), on a short message, a long one, a text at
// the bound and one full of paths. The ratio says how many single passes a scrub costs.

// GCC 12 with the address sanitizer warns of an uninitialised std::function inside <regex>'s own
// state machine, a false positive of the library's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <benchmark/benchmark.h>

#include <regex>
#include <string>

#include "ratio_reporter.h"
#include "vexo/sentry/scrub.h"

namespace {

std::string sample(std::size_t size, bool paths) {
  const std::string piece = paths ? "copy C:\\Program Files\\Nimbra\\app.dll, " :
                                    "the pipeline failed to verify depot 42 <b>again</b>; ";
  std::string text;
  while (text.size() < size) text += piece;
  return text.substr(0, size);
}

void Scrub(benchmark::State& state, std::size_t size, bool paths) {
  const std::string text = sample(size, paths);
  for (auto _ : state) benchmark::DoNotOptimize(vexo::crash_reporting::scrub_pii(text));
}

void OnePass(benchmark::State& state, std::size_t size, bool paths) {
  const std::string text = sample(size, paths).substr(0, vexo::crash_reporting::max_scrub_bytes);
  const std::regex markup("<[^>]*>", std::regex::ECMAScript);
  for (auto _ : state) benchmark::DoNotOptimize(std::regex_replace(text, markup, "<tag>"));
}

BENCHMARK_CAPTURE(Scrub, text_200, 200, false);
BENCHMARK_CAPTURE(OnePass, text_200, 200, false);
BENCHMARK_CAPTURE(Scrub, text_4k, 4096, false);
BENCHMARK_CAPTURE(OnePass, text_4k, 4096, false);
BENCHMARK_CAPTURE(Scrub, text_32k, 32768, false);
BENCHMARK_CAPTURE(OnePass, text_32k, 32768, false);
BENCHMARK_CAPTURE(Scrub, paths_4k, 4096, true);
BENCHMARK_CAPTURE(OnePass, paths_4k, 4096, true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"text_200", "text_4k", "text_32k", "paths_4k"}) {
    reporter.PrintRatio(size, std::string("Scrub/") + size, std::string("OnePass/") + size,
                        "scrub / one pass");
  }
  benchmark::Shutdown();
  return 0;
}
