// Throughput of Base64 encoding and decoding (64-column lines) and of zlib inflation, in bytes
// of input per second. Compare on the same machine with the reference tools, e.g.
// `head -c 64M /dev/urandom > r; time base64 -w 64 r > t; time base64 -d t > /dev/null` and
// `python3 -m timeit -s "import zlib; d=zlib.compress(open('r','rb').read(), 9)" "zlib.decompress(d)"`.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ostrel/util/Base64.h"
#include "ostrel/util/Buffer.h"

namespace {

using ostrel::util::Base64;
using ostrel::util::Buffer;
using ostrel::util::DefaultAllocator;
using ostrel::util::HostEndian;
using ostrel::util::ui8;

constexpr std::size_t kSize = 4 << 20;

std::string RandomBytes(std::size_t count) {
  std::mt19937 generator(42);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Text that compresses about as well as logs and manifests do.
std::string Text(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; text.size() < count; ++i) {
    text += "entry " + std::to_string(i % 1009) + " of depot " + std::to_string(i % 13) + "\n";
  }
  text.resize(count);
  return text;
}

Buffer Holding(const std::string& bytes) {
  const ui8* begin = reinterpret_cast<const ui8*>(bytes.data());
  return Buffer(HostEndian, begin, begin + bytes.size());
}

void SetBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void Base64Encode(benchmark::State& state) {
  const std::string bytes = RandomBytes(kSize);
  std::string text(Base64::GetEncodedLength(bytes.data(), bytes.size(), 64, 0), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64::Encode(bytes.data(), bytes.size(), 64, 0, &text[0]));
  }
  SetBytes(state, bytes.size());
}

void Base64Decode(benchmark::State& state) {
  const std::string text = Base64::Encode(RandomBytes(kSize).data(), kSize, 64, 0).ToString();
  std::string bytes(kSize, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64::Decode(text.data(), text.size(), &bytes[0], bytes.size()));
  }
  SetBytes(state, text.size());
}

// Output bytes per second, as a tool's throughput is usually quoted.
void Inflate(benchmark::State& state, const std::string& bytes) {
  const Buffer compressed = Holding(bytes).Deflate(&DefaultAllocator::Instance());
  for (auto _ : state) {
    benchmark::DoNotOptimize(compressed.Inflate(&DefaultAllocator::Instance()).length);
  }
  SetBytes(state, bytes.size());
}

void Deflate(benchmark::State& state, const std::string& bytes) {
  const Buffer source = Holding(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(source.Deflate(&DefaultAllocator::Instance()).length);
  }
  SetBytes(state, bytes.size());
}

BENCHMARK(Base64Encode);
BENCHMARK(Base64Decode);
BENCHMARK_CAPTURE(Inflate, Text, Text(kSize));
BENCHMARK_CAPTURE(Inflate, Random, RandomBytes(kSize));
BENCHMARK_CAPTURE(Inflate, Zeros, std::string(64 << 20, '\0'));
BENCHMARK_CAPTURE(Deflate, Text, Text(kSize));

}  // namespace

BENCHMARK_MAIN();
