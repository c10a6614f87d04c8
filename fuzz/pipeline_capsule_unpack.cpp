// Fuzz target: any bytes as a verified depot capsule, unpacked into a fresh folder as the pipeline
// unpacks it. Every input must end in files written inside that folder or in a refusal; nothing
// may appear beside the folder.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "memory_file.h"
#include "vexo/pipeline/capsule_unpacker.h"

namespace fs = boost::filesystem;

namespace {

// A private folder with the unpacking folder inside it: anything else appearing there escaped.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string name = fs::temp_directory_path().string() + "/fuzz_unpack.XXXXXX";
    if (::mkdtemp(&name[0]) == nullptr) std::abort();
    static const fs::path made(name);
    std::atexit([] {
      boost::system::error_code ignored;
      fs::remove_all(made, ignored);
    });
    return made / "outer";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string capsule = memory_file_with(data, size);
  const fs::path outer = work_folder();
  fs::remove_all(outer);
  fs::create_directories(outer / "depot");
  try {
    vexo::pipeline::unpack_capsule(capsule, outer / "depot");
  } catch (const std::exception&) {
  }
  for (fs::directory_iterator entry(outer), end; entry != end; ++entry) {
    if (entry->path().filename() != "depot") __builtin_trap();
  }
  return 0;
}
