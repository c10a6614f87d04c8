#include "winsys/volume.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "machine_files.h"
#include "winsys/machine_root.h"

namespace winsys {
namespace {

// The first eight hex digits of an id file, read as a big-endian number. False when the file
// cannot be read (errno set) or does not start with eight lower-case hex digits (EBADMSG).
bool read_serial(const std::string& path, std::uint32_t& serial) {
  std::ifstream file(path);
  std::string text;
  if (!file || !std::getline(file, text)) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = i < text.size() ? text[i] : '\0';
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      errno = EBADMSG;
      return false;
    }
    value = (value << 4) | digit;
  }
  serial = value;
  return true;
}

// The machine root's own serial, made on first use; of racing processes the first one wins.
bool machine_root_serial(std::uint32_t& serial) {
  const std::string root = machine_root();
  const std::string path = root + "/volume-serial";
  if (read_serial(path, serial)) return true;
  if (errno != ENOENT) return false;

  std::uint32_t fresh = 0;
  if (getrandom(&fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%08x\n", fresh);
  if (!make_folders(root, 0755) || !create_file_once(path, std::string_view(text, 9), 0644)) {
    return false;
  }
  return read_serial(path, serial);
}

}  // namespace

bool volume_serial_number(std::uint32_t& serial) {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    errno = 0;
    if (read_serial(path, serial)) return true;
    if (errno != ENOENT) return false;
  }
  return machine_root_serial(serial);
}

}  // namespace winsys
