#pragma once
// A small writer of depot capsules for the tests: the magic, the JSON header and each entry's
// size and bytes, little-endian, as the update host packs them. Raw pieces can be appended to
// make broken files. One test thread uses a packer.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexo::pipeline::test {

inline std::string u32le(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

struct capsule_entry {
  std::string name;
  std::int32_t mode = 0644;
  std::string content;
  std::string link;  // a link has no content; its size field holds 0
};

// The capsule of the entries, with the header as given (or made from the entries).
inline std::string pack_capsule(const std::vector<capsule_entry>& entries) {
  nlohmann::json files = nlohmann::json::array();
  for (const capsule_entry& entry : entries) {
    nlohmann::json file = {{"name", entry.name}, {"mode", entry.mode}};
    if (!entry.link.empty()) file["link"] = entry.link;
    files.push_back(file);
  }
  const std::string header = nlohmann::json{{"files", files}}.dump();
  std::string capsule = u32le(0x20170110) + u32le(static_cast<std::uint32_t>(header.size())) + header;
  for (const capsule_entry& entry : entries) {
    capsule += u32le(entry.link.empty() ? static_cast<std::uint32_t>(entry.content.size()) : 0);
    if (entry.link.empty()) capsule += entry.content;
  }
  return capsule;
}

inline std::string capsule_frame(const std::string& header) {
  return u32le(0x20170110) + u32le(static_cast<std::uint32_t>(header.size())) + header;
}

}  // namespace vexo::pipeline::test
