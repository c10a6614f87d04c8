#pragma once
// Data protection for the local machine, in place of the system's: secrets at rest are
// encrypted with AES-256-GCM under a machine key, so only this machine (its root) can turn
// them back. The key is 32 random bytes in <root>/data_protection/machine.key, made on first
// use (mode 0600 in a folder of mode 0700, written whole before it appears) and refused when
// it is not a regular file of the process's user without rights for group or others.
//
// A protected blob is: "NDP" and the format version 1 (4 bytes), a random 12-byte IV, the
// ciphertext (as long as the data) and the 16-byte GCM tag. The 4 header bytes and the
// caller's entropy are authenticated with it, so a blob only opens with the entropy it was
// protected with.
//
// Every function is thread-safe and never throws. Results are Windows codes
// (winsys/errors.h): ERROR_SUCCESS, ERROR_INVALID_DATA (13) for a blob that is malformed,
// tampered with, made for other entropy or by another machine, ERROR_ACCESS_DENIED (5) for a
// key file whose type, owner or mode is wrong, ERROR_INVALID_DATA also for a key file of the
// wrong size, the code of the failed file operation otherwise.

#include <cstdint>
#include <string>
#include <string_view>

namespace winsys {

// The blob of `data`, bound to `entropy` (empty for none). Makes the machine key when the
// machine has none yet.
std::uint32_t protect_data(std::string_view data, std::string_view entropy, std::string& blob);

// The data of a blob made by protect_data with the same entropy on this machine. `data` is
// empty on failure; a machine without a key opens no blob (ERROR_INVALID_DATA).
std::uint32_t unprotect_data(std::string_view blob, std::string_view entropy, std::string& data);

// <root>/data_protection/machine.key
std::string machine_key_file();

}  // namespace winsys
