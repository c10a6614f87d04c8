/*
 * Identifies the processor through CPUID: the constructor queries a callable leaf by leaf and
 * keeps the vendor, brand, raw feature words and cache line size, which Dump reports as text with
 * one line per feature. The default constructor passes the real instruction, while the other
 * accepts any source of register values. In both the basic and the extended range the highest leaf
 * is read first, because it decides which later leaves may be queried.
 */
#include "ostrel/util/ProcessorInfo.h"

#include <cstring>
#include <initializer_list>
#include <ostream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ostrel {
namespace util {

namespace {

ProcessorInfo::CpuidResult RunCpuid(ui32 leaf, ui32 subleaf) {
  ProcessorInfo::CpuidResult result;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, result.eax, result.ebx, result.ecx, result.edx);
#else
  // No CPUID: every word reads as zero, so no leaf exists and no feature is offered.
  (void)leaf;
  (void)subleaf;
#endif
  return result;
}

// Text made of the bytes of the given registers, in order, up to the first zero byte.
std::string RegisterText(std::initializer_list<ui32> registers) {
  std::string text;
  for (ui32 value : registers) {
    char bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    text.append(bytes, sizeof bytes);
  }
  // With no zero byte, find gives npos and substr keeps the whole text, as with a 12-byte vendor.
  return text.substr(0, text.find('\0'));
}

}  // namespace

ProcessorInfo::ProcessorInfo() : ProcessorInfo(RunCpuid) {}

ProcessorInfo::ProcessorInfo(const Cpuid& cpuid) {
  const CpuidResult leaf0 = cpuid(0, 0);
  const ui32 maxLeaf = leaf0.eax;
  // The vendor text lies in EBX, EDX, ECX, in that order; register order would scramble it.
  vendor = RegisterText({leaf0.ebx, leaf0.edx, leaf0.ecx});
  isIntel = vendor == "GenuineIntel";
  isAMD = vendor == "AuthenticAMD";

  if (maxLeaf >= 1) {
    const CpuidResult leaf1 = cpuid(1, 0);
    leaf1Ecx = leaf1.ecx;
    leaf1Edx = leaf1.edx;
    // Bits 8 to 15 count 8-byte units: a field of 8 gives 64 bytes.
    if (isIntel) cacheLineSize = ((leaf1.ebx >> 8) & 0xff) * 8;
  }
  if (maxLeaf >= 7) {
    const CpuidResult leaf7 = cpuid(7, 0);
    leaf7Ebx = leaf7.ebx;
    leaf7Ecx = leaf7.ecx;
  }

  // A processor without extended leaves may answer with an unrelated value, so each range is
  // compared with the full leaf number.
  const ui32 maxExtLeaf = cpuid(0x80000000, 0).eax;
  if (maxExtLeaf >= 0x80000001) {
    const CpuidResult extLeaf1 = cpuid(0x80000001, 0);
    extLeaf1Ecx = extLeaf1.ecx;
    extLeaf1Edx = extLeaf1.edx;
  }
  if (maxExtLeaf >= 0x80000004) {
    const CpuidResult b0 = cpuid(0x80000002, 0);
    const CpuidResult b1 = cpuid(0x80000003, 0);
    const CpuidResult b2 = cpuid(0x80000004, 0);
    brand = RegisterText({b0.eax, b0.ebx, b0.ecx, b0.edx, b1.eax, b1.ebx, b1.ecx, b1.edx, b2.eax,
                          b2.ebx, b2.ecx, b2.edx});
  }
  // AMD reports the L1 data line size directly in bytes, so nothing is multiplied here.
  if (isAMD && maxExtLeaf >= 0x80000005) cacheLineSize = cpuid(0x80000005, 0).ecx & 0xff;
}

void ProcessorInfo::Dump(std::ostream& stream) const {
  struct Feature {
    const char* name;
    bool (ProcessorInfo::*query)() const;
  };
// Each row pairs a feature's text with its Has query, so the output follows the feature list's
// order.
#define OSTREL_UTIL_PROCESSOR_FEATURE_ROW(name, text, word, bit, vendor_) \
  {text, &ProcessorInfo::Has##name},
  static constexpr Feature features[] = {
      OSTREL_UTIL_PROCESSOR_FEATURES(OSTREL_UTIL_PROCESSOR_FEATURE_ROW)};
#undef OSTREL_UTIL_PROCESSOR_FEATURE_ROW

  stream << vendor << '\n' << brand << '\n';
  for (const Feature& feature : features) {
    stream << feature.name << ((this->*feature.query)() ? " supported" : " not supported") << '\n';
  }
  stream << "L1 cache line size: " << cacheLineSize << '\n';
}

}  // namespace util
}  // namespace ostrel
