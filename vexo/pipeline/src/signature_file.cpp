/*
 * Reads the signatures from a JSON text into decoded bytes, giving an empty list for an
 * unsupported layout and throwing on malformed JSON.
 */
#include "vexo/pipeline/signature_file.h"

#include <nlohmann/json.hpp>

#include "vexo/pipeline/hex_decode.h"

namespace vexo::pipeline {

std::vector<std::string> read_signature_file(const std::string& text) {
  const nlohmann::json file = nlohmann::json::parse(text);
  if (!file.is_object()) return {};
  const auto version = file.find("version");
  // Version 1 is accepted, while 2 or no version yields no signatures.
  if (version == file.end() || *version > nlohmann::json(1)) return {};
  const auto signatures = file.find("signatures");
  if (signatures == file.end() || !signatures->is_array()) return {};
  std::vector<std::string> found;
  for (const auto& entry : *signatures) {
    if (!entry.is_object() || !entry.contains("signature")) continue;
    // A signature that is not a string throws instead of being skipped.
    found.push_back(hex_decode(entry.at("signature").get<std::string>()));
  }
  return found;
}

}  // namespace vexo::pipeline
