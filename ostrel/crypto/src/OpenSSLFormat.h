#pragma once
// The two encodings that the readers and writers of certificates, keys and CRLs take, named
// exactly "DER" and "PEM". Internal to the library; pure functions.

#include <string>

namespace ostrel {
namespace crypto {

enum class Encoding { DER, PEM };

inline bool IsFormat(const std::string& format) { return format == "DER" || format == "PEM"; }

// The encoding of a format for which IsFormat holds.
inline Encoding ToEncoding(const std::string& format) {
  return format == "DER" ? Encoding::DER : Encoding::PEM;
}

}  // namespace crypto
}  // namespace ostrel
