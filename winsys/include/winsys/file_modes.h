#pragma once
// Folders and files made with exactly the permission bits their maker asks for, whatever the
// process's umask: under umask 000 a folder of settings would be open for every user to write,
// under 077 the product's folders closed to the users who run it. Whatever already exists keeps
// its bits. Stateless; any thread. Failures give false or -1 with errno set.

#include <sys/types.h>

#include <string>

namespace winsys {

// Makes the folder `name` below the open folder `parent` (AT_FDCWD for a path) with exactly
// `mode`. False when it was not made: EEXIST when anything lies there already. A folder made
// whose bits could not be set is removed again.
bool make_folder_at(int parent, const std::string& name, mode_t mode);

// make_folder_at for a path.
bool make_folder(const std::string& path, mode_t mode);

// Makes every missing folder of the chain: the folder itself with exactly `mode`, the parents it
// needs with 0755 (readable by all, written by their owner only). True when the path then is a
// folder, whoever made it and when.
bool make_folders(const std::string& path, mode_t mode);

// open(2) of the file with `flags`, creating it when missing: a file this call creates gets
// exactly `mode`, one that exists keeps its bits (and with O_EXCL in `flags` fails, EEXIST). The
// descriptor, or -1.
int open_creating(const std::string& path, int flags, mode_t mode);

}  // namespace winsys
