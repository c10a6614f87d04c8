/*
 * Tests ProcessorInfo first against made-up processors and then against the machine the tests run
 * on. For the made-up ones, a table of cpuid leaves is wrapped in a callable and handed to the
 * ProcessorInfo constructor, and the results are read back through the getters and through the
 * text that Dump writes. Those tests vary the vendor and the highest leaf while the feature bits
 * stay set, so a feature reported as missing can be traced to one rule. The tests on the real
 * processor are built only for x86-64 and compare ProcessorInfo::Instance() with /proc/cpuinfo and
 * with the cpuid tool.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "RunCommand.h"
#include "ostrel/util/ProcessorInfo.h"

namespace ostrel {
namespace util {
namespace {

using Registers = ProcessorInfo::CpuidResult;

// A described processor: leaves that are not listed read as zero.
struct FakeProcessor {
  // Keyed by {leaf, subleaf}; the values are written in the order EAX, EBX, ECX, EDX.
  std::map<std::pair<ui32, ui32>, Registers> leaves;

  // The callable keeps a pointer to this object, not a copy of the table, so the FakeProcessor
  // must outlive every call made through it. The tests hold it in a named local for that reason.
  ProcessorInfo::Cpuid AsCpuid() const {
    return [this](ui32 leaf, ui32 subleaf) {
      const auto found = leaves.find({leaf, subleaf});
      return found == leaves.end() ? Registers() : found->second;
    };
  }
};

// Packs four characters into a register in memory order, as cpuid delivers text: on a
// little-endian machine "Genu" becomes 0x756e6547. Four bytes must be readable, but no terminator
// is needed.
ui32 Chars(const char* four) {
  ui32 value;
  std::memcpy(&value, four, 4);
  return value;
}

// A processor of the given vendor whose feature words have every bit set. Leaf 1 EBX reports a
// 64-byte line (8 x 8) and leaf 0x80000005 ECX a 32-byte one, so the source of the line size shows.
FakeProcessor AllFeatures(const char* vendor, ui32 maxLeaf = 7, ui32 maxExtLeaf = 0x80000005) {
  FakeProcessor cpu;
  // The vendor text is spread over EBX, EDX, ECX in that order, hence the offsets 0, 8, 4 here:
  // "GenuineIntel" gives EBX "Genu", ECX "ntel" and EDX "ineI". The vendor must therefore have 12
  // characters.
  cpu.leaves[{0, 0}] = {maxLeaf, Chars(vendor), Chars(vendor + 8), Chars(vendor + 4)};
  cpu.leaves[{1, 0}] = {0, 0x00000800, 0xffffffff, 0xffffffff};
  // Filled in even when maxLeaf is below 7, so that a test can tell whether the reported limit is
  // respected.
  cpu.leaves[{7, 0}] = {0, 0xffffffff, 0xffffffff, 0};
  cpu.leaves[{0x80000000, 0}] = {maxExtLeaf, 0, 0, 0};
  cpu.leaves[{0x80000001, 0}] = {0, 0, 0xffffffff, 0xffffffff};
  const char* brand = "Example CPU @ 1.00GHz";  // shorter than 48 bytes: the rest is zero
  // Three leaves of 16 bytes each. The 21 characters of the brand fill leaf 0x80000002 and 5 bytes
  // of 0x80000003; the zeros after them must not end up in GetBrand().
  char bytes[48] = {};
  std::memcpy(bytes, brand, std::strlen(brand));
  for (ui32 i = 0; i < 3; ++i) {
    Registers r;
    // Unlike the vendor, the brand runs through the registers in plain EAX, EBX, ECX, EDX order.
    std::memcpy(&r.eax, bytes + 16 * i, 4);
    std::memcpy(&r.ebx, bytes + 16 * i + 4, 4);
    std::memcpy(&r.ecx, bytes + 16 * i + 8, 4);
    std::memcpy(&r.edx, bytes + 16 * i + 12, 4);
    cpu.leaves[{0x80000002 + i, 0}] = r;
  }
  cpu.leaves[{0x80000005, 0}] = {0, 0, 0x00000020, 0};
  return cpu;
}

std::vector<std::string> DumpLines(const ProcessorInfo& info) {
  std::ostringstream out;
  info.Dump(out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline returns the same lines whether or not the last one is terminated, so the final newline
  // needs its own check.
  EXPECT_EQ('\n', out.str().back());
  return lines;
}

// The feature names that the report lists as not supported.
std::set<std::string> Unsupported(const ProcessorInfo& info) {
  std::set<std::string> names;
  const std::string suffix = " not supported";
  for (const std::string& line : DumpLines(info)) {
    // The size test comes first because the subtraction is unsigned and would wrap on a shorter
    // line. "3DNOW not supported" has 19 characters and the suffix 14, which leaves the name
    // "3DNOW".
    if (line.size() > suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.insert(line.substr(0, line.size() - suffix.size()));
    }
  }
  return names;
}

// Features that stay unsupported unless the vendor is AuthenticAMD, even with their bits set. This
// makes the set the expected gap on an Intel processor, and INTEL_ONLY the gap on an AMD one.
const std::set<std::string> AMD_ONLY = {"3DNOW", "3DNOWEXT", "ABM", "MMXEXT",
                                        "SSE4a", "TBM",      "XOP"};
const std::set<std::string> INTEL_ONLY = {"HLE", "LZCNT", "RDTSCP", "RTM", "SYSCALL"};

std::set<std::string> Union(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> all = a;
  all.insert(b.begin(), b.end());
  return all;
}

// The feature bits are the same in the three cases, so differences come from the vendor text
// alone. The third vendor gets neither group of features and a line size of 0, although both line
// size leaves are filled.
TEST(ProcessorInfoTest, VendorDecidesVendorSpecificFeaturesAndLineSize) {
  struct Case {
    const char* vendor;
    std::set<std::string> unsupported;
    std::size_t cacheLineSize;
  };
  const Case cases[] = {
      {"GenuineIntel", AMD_ONLY, 64},
      {"AuthenticAMD", INTEL_ONLY, 32},
      {"CentaurHauls", Union(AMD_ONLY, INTEL_ONLY), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    const FakeProcessor cpu = AllFeatures(c.vendor);
    const ProcessorInfo info(cpu.AsCpuid());
    EXPECT_EQ(c.vendor, info.GetVendor());
    EXPECT_EQ("Example CPU @ 1.00GHz", info.GetBrand());
    EXPECT_EQ(c.cacheLineSize, info.GetCacheLineSize());
    EXPECT_EQ(c.unsupported, Unsupported(info));
  }
}

TEST(ProcessorInfoTest, AbsentLeavesReportNothing) {
  // Highest standard leaf 6: the leaf-7 words stay zero although the leaf has bits set.
  const FakeProcessor noLeaf7 = AllFeatures("GenuineIntel", 6);
  const ProcessorInfo info(noLeaf7.AsCpuid());
  // HLE and RTM belong here too: the vendor is Intel, so only the leaf limit can turn them off.
  // RDRAND comes from leaf 1 and shows that the lower leaves are still read.
  const std::set<std::string> leaf7 = {
      "ADX",  "AVX2",     "AVX512CD", "AVX512ER", "AVX512F",     "AVX512PF", "BMI1", "BMI2",
      "ERMS", "FSGSBASE", "HLE",      "INVPCID",  "PREFETCHWT1", "RDSEED",   "RTM",  "SHA"};
  EXPECT_EQ(Union(AMD_ONLY, leaf7), Unsupported(info));
  EXPECT_FALSE(info.HasRDSEED());
  EXPECT_TRUE(info.HasRDRAND());

  // Highest extended leaf 0x80000001: extended features, but no brand and no AMD line size.
  const FakeProcessor noBrand = AllFeatures("AuthenticAMD", 7, 0x80000001);
  const ProcessorInfo amd(noBrand.AsCpuid());
  EXPECT_EQ("", amd.GetBrand());
  // The limit 0x80000001 lies below 0x80000005, and the 64 from leaf 1 must not be used in its
  // place. SSE4a is read from 0x80000001 itself and stays available.
  EXPECT_EQ(0u, amd.GetCacheLineSize());
  EXPECT_TRUE(amd.HasSSE4a());
}

TEST(ProcessorInfoTest, ProcessorWithoutCpuidReportsNoFeatures) {
  const FakeProcessor none;
  const ProcessorInfo info(none.AsCpuid());
  EXPECT_EQ("", info.GetVendor());
  EXPECT_EQ("", info.GetBrand());
  EXPECT_EQ(0u, info.GetCacheLineSize());
  const std::vector<std::string> lines = DumpLines(info);
  // Vendor and brand, 51 features, then the line size: features take indexes 2 to 52 and the size
  // index 53. The assertion has to stop the test on a mismatch, because the indexing below is
  // unchecked.
  ASSERT_EQ(2u + 51u + 1u, lines.size());
  EXPECT_EQ("", lines[0]);
  EXPECT_EQ("", lines[1]);
  EXPECT_EQ("3DNOW not supported", lines[2]);
  EXPECT_EQ("XSAVE not supported", lines[52]);
  EXPECT_EQ("L1 cache line size: 0", lines[53]);
  EXPECT_EQ(51u, Unsupported(info).size());
}

// Compares the complete text, so order and wording both count. A feature added to the report has
// to be added here, and the count and indexes in the test above change with it.
TEST(ProcessorInfoTest, ReportListsEveryFeatureInOrder) {
  const FakeProcessor cpu = AllFeatures("GenuineIntel");
  const std::vector<std::string> lines = DumpLines(ProcessorInfo(cpu.AsCpuid()));
  const std::vector<std::string> expected = {
      "GenuineIntel",           "Example CPU @ 1.00GHz", "3DNOW not supported",
      "3DNOWEXT not supported", "ABM not supported",     "ADX supported",
      "AES supported",          "AVX supported",         "AVX2 supported",
      "AVX512CD supported",     "AVX512ER supported",    "AVX512F supported",
      "AVX512PF supported",     "BMI1 supported",        "BMI2 supported",
      "CLFSH supported",        "CMPXCHG16B supported",  "CX8 supported",
      "ERMS supported",         "F16C supported",        "FMA supported",
      "FSGSBASE supported",     "FXSR supported",        "HLE supported",
      "INVPCID supported",      "LAHF supported",        "LZCNT supported",
      "MMX supported",          "MMXEXT not supported",  "MONITOR supported",
      "MOVBE supported",        "MSR supported",         "OSXSAVE supported",
      "PCLMULQDQ supported",    "POPCNT supported",      "PREFETCHWT1 supported",
      "RDRAND supported",       "RDSEED supported",      "RDTSCP supported",
      "RTM supported",          "SEP supported",         "SHA supported",
      "SSE supported",          "SSE2 supported",        "SSE3 supported",
      "SSE4.1 supported",       "SSE4.2 supported",      "SSE4a not supported",
      "SSSE3 supported",        "SYSCALL supported",     "TBM not supported",
      "XOP not supported",      "XSAVE supported",       "L1 cache line size: 64"};
  EXPECT_EQ(expected, lines);
}

// The first processor's "key : value" lines of /proc/cpuinfo.
std::map<std::string, std::string> ReadCpuinfo() {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/cpuinfo");
  // The blank line after the first processor ends the loop. If the file cannot be opened the map
  // stays empty, which the caller has to check.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are padded before the colon, so "vendor_id\t" becomes "vendor_id". For a key of blanks
    // only, npos + 1 wraps to 0 and the whole key is erased.
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::size_t start = line.find_first_not_of(' ', colon + 1);
    // A line may end right after its colon; the key is then kept with an empty value.
    fields[key] = start == std::string::npos ? "" : line.substr(start);
  }
  return fields;
}

#if defined(__x86_64__)

TEST(ProcessorInfoTest, MatchesKernelView) {
  const std::map<std::string, std::string> cpuinfo = ReadCpuinfo();
  // Must stop the test here, since at() throws for a key that is not in the map.
  ASSERT_TRUE(cpuinfo.count("vendor_id")) << "no /proc/cpuinfo";
  const ProcessorInfo& info = ProcessorInfo::Instance();
  EXPECT_EQ(cpuinfo.at("vendor_id"), info.GetVendor());
  const bool intel = info.GetVendor() == "GenuineIntel";
  const bool amd = info.GetVendor() == "AuthenticAMD";
  // Restricted to Intel, where the line size comes from leaf 1, the same source as the kernel's
  // clflush size. The AMD size is compared in the cpuid tool test.
  if (intel) {
    EXPECT_EQ(cpuinfo.at("clflush size"), std::to_string(info.GetCacheLineSize()));
  }

  // The kernel may hide a feature it does not use, but never shows one the processor lacks.
  std::set<std::string> flags;
  // Split into whole words, so that "sse" is not found merely because "sse2" is listed.
  std::istringstream words(cpuinfo.at("flags"));
  for (std::string flag; words >> flag;) flags.insert(flag);
  enum Only { ANY, INTEL, AMD };
  struct Flag {
    const char* linuxName;
    bool offered;
    Only vendor;
  };
  // Pairs the kernel's flag name with the matching getter; the two often differ, as with "pni" for
  // SSE3. "abm" appears twice because the same flag is checked against HasLZCNT on Intel and
  // HasABM on AMD.
  const Flag table[] = {
      {"pni", info.HasSSE3(), ANY},          {"pclmulqdq", info.HasPCLMULQDQ(), ANY},
      {"ssse3", info.HasSSSE3(), ANY},       {"fma", info.HasFMA(), ANY},
      {"cx16", info.HasCMPXCHG16B(), ANY},   {"sse4_1", info.HasSSE4_1(), ANY},
      {"sse4_2", info.HasSSE4_2(), ANY},     {"movbe", info.HasMOVBE(), ANY},
      {"popcnt", info.HasPOPCNT(), ANY},     {"aes", info.HasAES(), ANY},
      {"xsave", info.HasXSAVE(), ANY},       {"avx", info.HasAVX(), ANY},
      {"f16c", info.HasF16C(), ANY},         {"rdrand", info.HasRDRAND(), ANY},
      {"monitor", info.HasMONITOR(), ANY},   {"cx8", info.HasCX8(), ANY},
      {"sep", info.HasSEP(), ANY},           {"clflush", info.HasCLFSH(), ANY},
      {"mmx", info.HasMMX(), ANY},           {"fxsr", info.HasFXSR(), ANY},
      {"sse", info.HasSSE(), ANY},           {"sse2", info.HasSSE2(), ANY},
      {"msr", info.HasMSR(), ANY},           {"fsgsbase", info.HasFSGSBASE(), ANY},
      {"bmi1", info.HasBMI1(), ANY},         {"avx2", info.HasAVX2(), ANY},
      {"bmi2", info.HasBMI2(), ANY},         {"erms", info.HasERMS(), ANY},
      {"invpcid", info.HasINVPCID(), ANY},   {"rdseed", info.HasRDSEED(), ANY},
      {"adx", info.HasADX(), ANY},           {"sha_ni", info.HasSHA(), ANY},
      {"avx512f", info.HasAVX512F(), ANY},   {"avx512cd", info.HasAVX512CD(), ANY},
      {"lahf_lm", info.HasLAHF(), ANY},      {"hle", info.HasHLE(), INTEL},
      {"rtm", info.HasRTM(), INTEL},         {"rdtscp", info.HasRDTSCP(), INTEL},
      {"syscall", info.HasSYSCALL(), INTEL}, {"abm", info.HasLZCNT(), INTEL},
      {"abm", info.HasABM(), AMD},           {"mmxext", info.HasMMXEXT(), AMD},
      {"sse4a", info.HasSSE4a(), AMD},       {"3dnow", info.Has3DNOW(), AMD},
      {"3dnowext", info.Has3DNOWEXT(), AMD}, {"xop", info.HasXOP(), AMD},
      {"tbm", info.HasTBM(), AMD},
  };
  // Counts the rows really checked: a flag missing from the kernel's list is passed over, so
  // without a minimum the test could succeed having compared nothing.
  int compared = 0;
  for (const Flag& flag : table) {
    SCOPED_TRACE(flag.linuxName);
    // With a vendor that is neither Intel nor AMD, the rows of both groups must report false.
    const bool vendorMatches = flag.vendor == ANY || (flag.vendor == INTEL ? intel : amd);
    if (!vendorMatches) {
      EXPECT_FALSE(flag.offered);
    } else if (flags.count(flag.linuxName)) {
      EXPECT_TRUE(flag.offered);
      ++compared;
    }
  }
  EXPECT_GT(compared, 10) << "too few flags in /proc/cpuinfo to compare";
}

// A line of `cpuid -1` such as `   brand = "..."`: the text after "<key> = ".
std::string CpuidToolValue(const std::string& output, const std::string& key) {
  const std::size_t at = output.find(key + " = ");
  if (at == std::string::npos) return "";
  // The 3 is the length of " = ". The value keeps its quotes, and if no newline follows it runs to
  // the end of the output. Only the first occurrence of the key is used.
  const std::size_t start = at + key.size() + 3;
  return output.substr(start, output.find('\n', start) - start);
}

TEST(ProcessorInfoTest, MatchesCpuidTool) {
  // The kernel's "model name" is not always the brand text (hypervisors rewrite it), so the
  // brand and the AMD line size are compared with what the cpuid tool reads.
  const test::CommandResult tool = test::RunCommand("cpuid -1 2>/dev/null");
  if (tool.status != 0) GTEST_SKIP() << "the cpuid tool is not installed";
  const ProcessorInfo& info = ProcessorInfo::Instance();
  EXPECT_EQ("\"" + info.GetVendor() + "\"", CpuidToolValue(tool.out, "vendor_id"));
  if (!info.GetBrand().empty()) {
    EXPECT_EQ("\"" + info.GetBrand() + "\"", CpuidToolValue(tool.out, "brand"));
  }
  if (info.GetVendor() == "AuthenticAMD") {
    const std::size_t l1 = tool.out.find("L1 data cache information (0x80000005/ecx)");
    ASSERT_NE(std::string::npos, l1);
    // Searching from the L1 heading onwards matters, because other caches can have a "line size
    // (bytes)" entry earlier in the output.
    const std::string size = CpuidToolValue(tool.out.substr(l1), "line size (bytes)");
    // The tool prints hexadecimal with the decimal value in brackets, such as "0x40 (64)".
    // Including the brackets keeps a size of 4 from matching "(64)".
    EXPECT_NE(std::string::npos, size.find("(" + std::to_string(info.GetCacheLineSize()) + ")"))
        << size;
  }
}

#endif

}  // namespace
}  // namespace util
}  // namespace ostrel
