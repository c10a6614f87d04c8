#pragma once
// Secrets in the pipeline's files (depot keys, the channel password) at rest: protected with the
// machine's data protection and written as the marker "protected:" and the blob in Base64.
// Reading takes a marked value back to the clear one; an unmarked value is taken as it is (files
// written in clear are still read); a marked value that does not open on this machine becomes
// empty (Warning, "pipeline"). Stateless: any thread.

#include <string>

namespace vexo::pipeline {

// The empty secret stays empty. Throws std::runtime_error when the machine key cannot be used.
std::string protect_secret(const std::string& clear);
std::string unprotect_secret(const std::string& stored);

}  // namespace vexo::pipeline
