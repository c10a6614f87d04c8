// Steam's KeyValues text ("libraryfolders.vdf", "appmanifest_<id>.acf"), which any local user
// may write: any content parses without a crash and within the nesting limit.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "vexo/installer/vdf.h"

namespace {

std::size_t depth(const vexo::installer::vdf::node& node) {
  std::size_t deepest = 0;
  for (const auto& entry : node.children) deepest = std::max(deepest, depth(entry.second));
  return node.children.empty() ? 0 : deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::installer::vdf::node node;
  vexo::installer::vdf::parse(node, std::string(reinterpret_cast<const char*>(data), size));
  if (depth(node) > vexo::installer::vdf::node::max_depth + 1) std::abort();
  (void)node.child("LibraryFolders").child("1").value("path");
  return 0;
}
