#pragma once
// The detached signature file published beside a depot ("<url>.sig"): a JSON object with
// "version" (JSON-ordered not above 1: numbers up to 1, null and booleans pass) and the array
// "signatures" of objects whose "signature" is the hexadecimal text of an RSA signature. Stateless:
// any thread.

#include <string>
#include <vector>

namespace vexo::pipeline {

// The raw signatures in file order; entries that are not objects or have no "signature" are
// skipped. Empty when the file is refused as a whole (root not an object, "version" missing or
// above 1, "signatures" missing or not an array). Throws for text that is not JSON, a
// "signature" that is not a string, or bad hexadecimal text.
std::vector<std::string> read_signature_file(const std::string& text);

}  // namespace vexo::pipeline
