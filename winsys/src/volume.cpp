#include "winsys/volume.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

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

// Makes the folder and any missing parents. False with errno set on failure.
bool make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The machine root's own serial, made on first use. The file is written whole under a
// temporary name and linked into place, so a racing process reads either nothing or all of it,
// and the first one to link wins.
bool machine_root_serial(std::uint32_t& serial) {
  const std::string root = machine_root();
  const std::string path = root + "/volume-serial";
  if (read_serial(path, serial)) return true;
  if (errno != ENOENT) return false;

  std::uint32_t fresh = 0;
  if (getrandom(&fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%08x\n", fresh);
  if (!make_folders(root)) return false;
  std::string temporary = root + "/volume-serial.XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) return false;
  const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text, 9) == 9;
  const int saved = errno;
  ::close(fd);
  const bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (!linked) {
    errno = written ? linkError : saved;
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
