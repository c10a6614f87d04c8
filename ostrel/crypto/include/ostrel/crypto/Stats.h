#pragma once
// Stats: the byte counts an encryptor or decryptor produced: how many calls were recorded,
// the smallest and largest count of one call and their total. A plain record; its owner's
// thread uses it.

#include <cstddef>
#include <string>

#include "ostrel/util/Types.h"

namespace ostrel {
namespace crypto {

struct Stats {
  util::ui64 useCount = 0;
  util::ui64 minByteCount = 0;  // set by the first recorded call
  util::ui64 maxByteCount = 0;
  util::ui64 totalByteCount = 0;

  // Records one call that produced byteCount bytes.
  void Update(std::size_t byteCount);
  // Sets all four counters to 0.
  void Reset();
  // One closed element named tagName at indentationLevel, followed by a line end, with the
  // attributes "UseCount", "MinByteCount", "MaxByteCount" and "TotalByteCount" in decimal.
  // A null tagName throws Exception 87.
  std::string ToXMLString(std::size_t indentationLevel, const char* tagName) const;
};

}  // namespace crypto
}  // namespace ostrel
