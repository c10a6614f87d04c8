#pragma once
// Icons of files (the shell's default icon extraction, SHDefExtractIcon). Executables here carry
// no icon resources: a file's icon is installed for it under the machine root, in
// "<root>/winsys/icons/<the file's absolute path>.icon" (the bytes "NICO", width and height as
// 32-bit little-endian numbers, then width x height 32-bit BGRA pixels, rows top-down; at most
// 256 x 256). A file without one has no icon. Thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "winsys/com.h"

namespace winsys {

struct icon_image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 4 bytes, BGRA, rows top-down
};

constexpr std::uint32_t max_icon_size = 256;

// Installs the icon for the file (creating the folders it needs). S_OK, E_INVALIDARG for an
// icon of the wrong shape, or the HRESULT of the Windows code of the failure.
hresult install_file_icon(const std::string& file, const icon_image& icon);

// The file's icon number index, given at the size it was installed with whatever size is asked.
// S_OK; the HRESULT of ERROR_FILE_NOT_FOUND for a missing file; E_FAIL for a file without an
// icon of that index or whose installed icon is damaged.
hresult extract_icon(const std::string& file, std::int32_t index, std::uint32_t size, icon_image& icon);

}  // namespace winsys
