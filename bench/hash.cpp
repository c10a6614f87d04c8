// Digest throughput of the library's own hashes on 1 MiB buffers (bytes per second). Compare
// with the reference tools on the same machine, e.g. `head -c 1G /dev/zero | sha256sum`.

#include "ostrel/util/Hash.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

void DigestOneMebibyte(benchmark::State& state, const char* className, std::size_t digestSize) {
  std::vector<ostrel::util::ui8> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<ostrel::util::ui8>(i * 131 + 7);
  const ostrel::util::Hash::SharedPtr hash = ostrel::util::Hash::Get(className);
  ostrel::util::Hash::Digest digest;
  for (auto _ : state) {
    hash->FromBuffer(data.data(), data.size(), digestSize, digest);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

BENCHMARK_CAPTURE(DigestOneMebibyte, SHA256, "SHA2", 32);
BENCHMARK_CAPTURE(DigestOneMebibyte, SHA512, "SHA2", 64);
BENCHMARK_CAPTURE(DigestOneMebibyte, SHA3_256, "SHA3", 32);
BENCHMARK_CAPTURE(DigestOneMebibyte, MD5, "MD5", 16);

}  // namespace

BENCHMARK_MAIN();
