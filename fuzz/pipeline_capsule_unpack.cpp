// Fuzz target: any bytes as a verified depot capsule, unpacked into a fresh folder as the pipeline
// unpacks it. Every input must end in files written inside that folder or in a refusal; nothing
// may appear beside the folder.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "vexo/pipeline/capsule_unpacker.h"

namespace fs = boost::filesystem;

namespace {

int capsule_file() {
  static const int fd = [] {
    const int made = ::memfd_create("capsule", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

// A private folder with the unpacking folder inside it: anything else appearing there escaped.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string name = fs::temp_directory_path().string() + "/fuzz_unpack.XXXXXX";
    if (::mkdtemp(&name[0]) == nullptr) std::abort();
    return fs::path(name) / "outer";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = capsule_file();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const fs::path outer = work_folder();
  fs::remove_all(outer);
  fs::create_directories(outer / "depot");
  try {
    vexo::pipeline::unpack_capsule("/proc/self/fd/" + std::to_string(fd), outer / "depot");
  } catch (const std::exception&) {
  }
  for (fs::directory_iterator entry(outer), end; entry != end; ++entry) {
    if (entry->path().filename() != "depot") __builtin_trap();
  }
  return 0;
}
