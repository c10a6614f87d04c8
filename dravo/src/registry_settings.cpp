/*
 * Looks up single settings under a key named after the running executable, building the key anew
 * for each read and checking a value's form before the caller's variable is changed.
 */
#include "registry_settings.h"

#include <cstring>

#include "winsys/module_file_name.h"
#include "winsys/registry.h"
#include "winsys/unicode.h"

namespace dravo::detail {

namespace {

std::string settings_key() {
  std::string path;
  winsys::get_module_file_name(path);
  // Without a separator, npos + 1 is 0 and the whole path is used.
  return "SOFTWARE\\Corvanta\\xLog\\dravo\\" + path.substr(path.find_last_of("\\/") + 1);
}

bool read_value(const char* name, winsys::registry_value& value) {
  return winsys::registry_get_value(winsys::HKEY_CURRENT_USER, settings_key(), name, value) == 0;
}

}  // namespace

bool read_registry_number(const char* name, std::uint32_t& value) {
  winsys::registry_value stored;
  if (!read_value(name, stored) || stored.data.size() != sizeof value) return false;
  std::memcpy(&value, stored.data.data(), sizeof value);
  return true;
}

bool read_registry_text(const char* name, std::string& value) {
  winsys::registry_value stored;
  if (!read_value(name, stored)) return false;
  const std::optional<std::u16string> text = winsys::registry_string(stored);
  // The limit counts UTF-16 units, so the UTF-8 result can have more than 1,023 bytes.
  if (!text || text->size() > 1023) return false;
  value = winsys::utf16_to_utf8(*text);
  return true;
}

}  // namespace dravo::detail
