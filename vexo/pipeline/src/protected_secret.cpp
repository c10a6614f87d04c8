#include "vexo/pipeline/protected_secret.h"

#include <stdexcept>

#include "log.h"
#include "ostrel/util/Base64.h"
#include "winsys/data_protection.h"
#include "winsys/errors.h"

namespace vexo::pipeline {

namespace {

const std::string marker = "protected:";
// Binds the blobs to this use, so a blob protected for another purpose does not open here.
const std::string entropy = "vexo.pipeline.secret";

}  // namespace

std::string protect_secret(const std::string& clear) {
  if (clear.empty()) return clear;
  std::string blob;
  const std::uint32_t code = winsys::protect_data(clear, entropy, blob);
  if (code != winsys::ERROR_SUCCESS) throw std::runtime_error("Failed to protect a secret: " + std::to_string(code));
  // One line as long as the text: no line feed inside, one at the end.
  std::string text = ostrel::util::Base64::Encode(blob.data(), blob.size(), blob.size() * 2 + 4, 0).ToString();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return marker + text;
}

std::string unprotect_secret(const std::string& stored) {
  if (stored.compare(0, marker.size(), marker) != 0) return stored;
  const std::string text = stored.substr(marker.size());
  std::string clear;
  try {
    const std::string blob = text.empty() ? std::string() : ostrel::util::Base64::Decode(text.data(), text.size()).ToString();
    if (winsys::unprotect_data(blob, entropy, clear) == winsys::ERROR_SUCCESS) return clear;
  } catch (const std::exception&) {
  }
  VEXO_PIPELINE_LOG_WARNING("A protected value cannot be opened on this machine; it is taken as empty.\n");
  return std::string();
}

}  // namespace vexo::pipeline
