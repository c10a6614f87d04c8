/*
 * Keeps the icon of a file in a store under the machine root rather than in the file itself.
 * Installing checks the picture, turns it into a small binary form and writes it to a path derived
 * from the file's absolute path. Extracting derives the same path, checks the bytes and hands the
 * picture back. Both directions use one shape check, so a picture that would be refused on reading
 * is not stored.
 */
#include "winsys/shell_icons.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine_files.h"
#include "winsys/errors.h"
#include "winsys/machine_root.h"

namespace winsys {

namespace {

constexpr char magic[] = {'N', 'I', 'C', 'O'};
constexpr std::size_t header_size = 12;

// Four bytes a pixel: a 16 by 16 icon needs exactly 1024, no more and no fewer.
bool valid_shape(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes) {
  return width > 0 && height > 0 && width <= max_icon_size && height <= max_icon_size &&
         pixel_bytes == std::size_t{width} * height * 4;
}

// Lowest byte first on any machine: 258 is stored as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

std::uint32_t get_u32(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  // Without the cast a byte above 0x7F could be sign-extended and spoil the higher bits.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return value;
}

// Where the icon of the file is kept; empty when the current folder cannot be had.
std::string icon_file(const std::string& file) {
  // A relative name depends on the current folder, so it must be the same when installing and
  // extracting.
  std::string absolute = file;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    absolute = std::string(cwd) + "/" + absolute;
  }
  return machine_root() + "/winsys/icons" + absolute + ".icon";
}

}  // namespace

hresult install_file_icon(const std::string& file, const icon_image& icon) {
  if (!valid_shape(icon.width, icon.height, icon.pixels.size())) return E_INVALIDARG;
  const std::string path = icon_file(file);
  if (path.empty()) return hresult_from_win32(error_from_errno(errno));
  std::string bytes(magic, sizeof magic);
  put_u32(bytes, icon.width);
  put_u32(bytes, icon.height);
  bytes.append(icon.pixels.begin(), icon.pixels.end());
  if (!make_folders(path.substr(0, path.rfind('/')), 0755) || !replace_file(path, bytes, 0644))
    return hresult_from_win32(error_from_errno(errno));
  return S_OK;
}

hresult extract_icon(const std::string& file, std::int32_t index, std::uint32_t, icon_image& icon) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return hresult_from_win32(error_from_errno(errno));
  if (index != 0) return E_FAIL;
  std::string bytes;
  if (!read_file(icon_file(file), bytes)) return E_FAIL;
  if (bytes.size() < header_size || bytes.compare(0, sizeof magic, magic, sizeof magic) != 0) return E_FAIL;
  // Filled apart from the caller's icon, which changes only on success.
  icon_image read;
  read.width = get_u32(bytes, 4);
  read.height = get_u32(bytes, 8);
  if (!valid_shape(read.width, read.height, bytes.size() - header_size)) return E_FAIL;
  read.pixels.assign(bytes.begin() + header_size, bytes.end());
  icon = std::move(read);
  return S_OK;
}

}  // namespace winsys
