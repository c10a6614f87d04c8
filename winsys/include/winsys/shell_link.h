#pragma once
// Shell links (".lnk" shortcut files; IShellLinkW saved and loaded through IPersistFile). This
// machine has no shell: a link file here is a small text file of this layer's own that records
// target, arguments, working folder, icon and description, so that what the system wrote can be
// read back. A shell_link object is a plain value used by one thread at a time; files are
// replaced whole (written beside the target, then renamed).
//
// The file: the line "NimbraShellLink 1", then one line "key=value" per field, for the keys
// target, arguments, working_directory, icon_location, icon_index (decimal) and description.
// In values '%', CR, LF and NUL are written as %25, %0D, %0A and %00.

#include <cstdint>
#include <string>
#include <string_view>

#include "winsys/com.h"

namespace winsys {

class shell_link {
 public:
  // Files above this size are not link files.
  static constexpr std::size_t max_file_size = 64 * 1024;

  void set_path(std::string target) { target_ = std::move(target); }
  const std::string& path() const { return target_; }
  void set_arguments(std::string arguments) { arguments_ = std::move(arguments); }
  const std::string& arguments() const { return arguments_; }
  void set_working_directory(std::string folder) { working_directory_ = std::move(folder); }
  const std::string& working_directory() const { return working_directory_; }
  void set_icon_location(std::string file, std::int32_t index) {
    icon_location_ = std::move(file);
    icon_index_ = index;
  }
  const std::string& icon_location() const { return icon_location_; }
  std::int32_t icon_index() const { return icon_index_; }
  void set_description(std::string description) { description_ = std::move(description); }
  const std::string& description() const { return description_; }

  // Writes the link file, replacing an existing one; the folder must exist. S_OK or the HRESULT
  // of the Windows code of the failure (0x80070003 for a missing folder).
  hresult save(const std::string& file) const;
  // Reads a link file into this object (unchanged on failure). S_OK, the HRESULT of the Windows
  // code of a failed read, or 0x8007000D (invalid data) for a file that is not a link file.
  hresult load(const std::string& file);

  // The file's text, and back: false (and link unchanged) for text that is not a link file.
  std::string to_text() const;
  static bool parse(std::string_view text, shell_link& link);

 private:
  std::string target_;
  std::string arguments_;
  std::string working_directory_;
  std::string icon_location_;
  std::int32_t icon_index_ = 0;
  std::string description_;
};

}  // namespace winsys
