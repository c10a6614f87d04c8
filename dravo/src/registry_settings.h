#pragma once
// The logger's settings in the registry: the key "SOFTWARE\Corvanta\xLog\dravo\<executable file
// name>" under HKEY_CURRENT_USER, read only. Each call opens, reads and closes the key. Any
// thread.

#include <cstdint>
#include <string>

namespace dravo::detail {

// A 32-bit number; false (value untouched) when missing or not four bytes.
bool read_registry_number(const char* name, std::uint32_t& value);
// A string of at most 1,023 characters; false when missing, of another type, or longer.
bool read_registry_text(const char* name, std::string& value);

}  // namespace dravo::detail
