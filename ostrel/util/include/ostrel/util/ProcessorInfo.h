#pragma once
// What the processor is and which instruction-set extensions it offers, read once with CPUID
// (on processors other than x86-64 everything reads as zero: no vendor and no features).
// Read-only after construction, so any thread may query it; Instance () is the one
// process-wide object, created on first use.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

#include "ostrel/util/Singleton.h"
#include "ostrel/util/Types.h"

// Every feature, in report order: query suffix, report name, feature word, bit, and the vendor
// the bit is defined for (Any, Intel or AMD).
#define OSTREL_UTIL_PROCESSOR_FEATURES(X)         \
  X(3DNOW, "3DNOW", extLeaf1Edx, 31, AMD)         \
  X(3DNOWEXT, "3DNOWEXT", extLeaf1Edx, 30, AMD)   \
  X(ABM, "ABM", extLeaf1Ecx, 5, AMD)              \
  X(ADX, "ADX", leaf7Ebx, 19, Any)                \
  X(AES, "AES", leaf1Ecx, 25, Any)                \
  X(AVX, "AVX", leaf1Ecx, 28, Any)                \
  X(AVX2, "AVX2", leaf7Ebx, 5, Any)               \
  X(AVX512CD, "AVX512CD", leaf7Ebx, 28, Any)      \
  X(AVX512ER, "AVX512ER", leaf7Ebx, 27, Any)      \
  X(AVX512F, "AVX512F", leaf7Ebx, 16, Any)        \
  X(AVX512PF, "AVX512PF", leaf7Ebx, 26, Any)      \
  X(BMI1, "BMI1", leaf7Ebx, 3, Any)               \
  X(BMI2, "BMI2", leaf7Ebx, 8, Any)               \
  X(CLFSH, "CLFSH", leaf1Edx, 19, Any)            \
  X(CMPXCHG16B, "CMPXCHG16B", leaf1Ecx, 13, Any)  \
  X(CX8, "CX8", leaf1Edx, 8, Any)                 \
  X(ERMS, "ERMS", leaf7Ebx, 9, Any)               \
  X(F16C, "F16C", leaf1Ecx, 29, Any)              \
  X(FMA, "FMA", leaf1Ecx, 12, Any)                \
  X(FSGSBASE, "FSGSBASE", leaf7Ebx, 0, Any)       \
  X(FXSR, "FXSR", leaf1Edx, 24, Any)              \
  X(HLE, "HLE", leaf7Ebx, 4, Intel)               \
  X(INVPCID, "INVPCID", leaf7Ebx, 10, Any)        \
  X(LAHF, "LAHF", extLeaf1Ecx, 0, Any)            \
  X(LZCNT, "LZCNT", extLeaf1Ecx, 5, Intel)        \
  X(MMX, "MMX", leaf1Edx, 23, Any)                \
  X(MMXEXT, "MMXEXT", extLeaf1Edx, 22, AMD)       \
  X(MONITOR, "MONITOR", leaf1Ecx, 3, Any)         \
  X(MOVBE, "MOVBE", leaf1Ecx, 22, Any)            \
  X(MSR, "MSR", leaf1Edx, 5, Any)                 \
  X(OSXSAVE, "OSXSAVE", leaf1Ecx, 27, Any)        \
  X(PCLMULQDQ, "PCLMULQDQ", leaf1Ecx, 1, Any)     \
  X(POPCNT, "POPCNT", leaf1Ecx, 23, Any)          \
  X(PREFETCHWT1, "PREFETCHWT1", leaf7Ecx, 0, Any) \
  X(RDRAND, "RDRAND", leaf1Ecx, 30, Any)          \
  X(RDSEED, "RDSEED", leaf7Ebx, 18, Any)          \
  X(RDTSCP, "RDTSCP", extLeaf1Edx, 27, Intel)     \
  X(RTM, "RTM", leaf7Ebx, 11, Intel)              \
  X(SEP, "SEP", leaf1Edx, 11, Any)                \
  X(SHA, "SHA", leaf7Ebx, 29, Any)                \
  X(SSE, "SSE", leaf1Edx, 25, Any)                \
  X(SSE2, "SSE2", leaf1Edx, 26, Any)              \
  X(SSE3, "SSE3", leaf1Ecx, 0, Any)               \
  X(SSE4_1, "SSE4.1", leaf1Ecx, 19, Any)          \
  X(SSE4_2, "SSE4.2", leaf1Ecx, 20, Any)          \
  X(SSE4a, "SSE4a", extLeaf1Ecx, 6, AMD)          \
  X(SSSE3, "SSSE3", leaf1Ecx, 9, Any)             \
  X(SYSCALL, "SYSCALL", extLeaf1Edx, 11, Intel)   \
  X(TBM, "TBM", extLeaf1Ecx, 21, AMD)             \
  X(XOP, "XOP", extLeaf1Ecx, 11, AMD)             \
  X(XSAVE, "XSAVE", leaf1Ecx, 26, Any)

namespace ostrel {
namespace util {

class ProcessorInfo : public Singleton<ProcessorInfo> {
 public:
  struct CpuidResult {
    ui32 eax = 0;
    ui32 ebx = 0;
    ui32 ecx = 0;
    ui32 edx = 0;
  };
  // Runs CPUID for a leaf and sub-leaf.
  using Cpuid = std::function<CpuidResult(ui32 leaf, ui32 subleaf)>;

  // Asks this processor.
  ProcessorInfo();
  // Asks `cpuid` instead of the processor (a described processor, for tests).
  explicit ProcessorInfo(const Cpuid& cpuid);

  // The 12-character vendor identification, e.g. "GenuineIntel"; empty when there is none.
  const std::string& GetVendor() const { return vendor; }
  // The brand text up to its first zero byte; empty when the processor reports none.
  const std::string& GetBrand() const { return brand; }
  // The level-1 cache line size in bytes, 0 when unknown.
  std::size_t GetCacheLineSize() const { return cacheLineSize; }

  // One query per feature: HasAES (), HasRDRAND (), HasSSE4_1 () ...
#define OSTREL_UTIL_PROCESSOR_FEATURE_QUERY(name, text, word, bit, vendor_) \
  bool Has##name() const { return Offers(word, bit, Vendor::vendor_); }
  OSTREL_UTIL_PROCESSOR_FEATURES(OSTREL_UTIL_PROCESSOR_FEATURE_QUERY)
#undef OSTREL_UTIL_PROCESSOR_FEATURE_QUERY

  // The vendor, the brand, one "<name> supported" or "<name> not supported" line per feature
  // and "L1 cache line size: <n>", each on its own line.
  void Dump(std::ostream& stream) const;

 private:
  enum class Vendor { Any, Intel, AMD };

  bool Offers(ui32 word, unsigned bit, Vendor condition) const {
    if ((condition == Vendor::Intel && !isIntel) || (condition == Vendor::AMD && !isAMD))
      return false;
    const ui32 mask = ui32{1} << bit;
    return (word & mask) == mask;
  }

  std::string vendor;
  std::string brand;
  bool isIntel = false;
  bool isAMD = false;
  std::size_t cacheLineSize = 0;
  ui32 leaf1Ecx = 0;
  ui32 leaf1Edx = 0;
  ui32 leaf7Ebx = 0;
  ui32 leaf7Ecx = 0;
  ui32 extLeaf1Ecx = 0;
  ui32 extLeaf1Edx = 0;
};

}  // namespace util
}  // namespace ostrel
