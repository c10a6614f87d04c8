/*
 * Keeps running figures on the byte counts of successive uses and prints them as one XML tag.
 */
#include "ostrel/crypto/Stats.h"

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/util/StringUtils.h"
#include "ostrel/util/XMLUtils.h"

namespace ostrel {
namespace crypto {

void Stats::Update(std::size_t byteCount) {
  // The first update sets the minimum whatever it held before, so useCount may grow only after
  // this test. Updates of 5 and 3 give minimum 3, maximum 5 and total 8.
  if (useCount == 0 || byteCount < minByteCount) minByteCount = byteCount;
  if (byteCount > maxByteCount) maxByteCount = byteCount;
  totalByteCount += byteCount;
  ++useCount;
}

void Stats::Reset() { *this = Stats(); }

std::string Stats::ToXMLString(std::size_t indentationLevel, const char* tagName) const {
  OSTREL_CRYPTO_CHECK_ARGUMENT(tagName != nullptr);
  return util::OpenTag(indentationLevel, tagName,
                       {{"UseCount", util::ui64Tostring(useCount)},
                        {"MinByteCount", util::ui64Tostring(minByteCount)},
                        {"MaxByteCount", util::ui64Tostring(maxByteCount)},
                        {"TotalByteCount", util::ui64Tostring(totalByteCount)}},
                       true, true);
}

}  // namespace crypto
}  // namespace ostrel
