// Folder permission repair: the hub's per-user data made writable again for its owners.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "log.h"
#include "vexo/configuration/paths.h"
#include "vexo/installer/glob.h"
#include "vexo/installer/installer.h"
#include "vexo/installer/permission_repair.h"
#include "vexo/util/platform/folders.h"
#include "winsys/console_session.h"
#include "winsys/errors.h"
#include "winsys/known_folders.h"
#include "winsys/unicode.h"

namespace vexo::installer {

namespace fs = boost::filesystem;

namespace {

// Closes a descriptor when it goes.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether `path` lies below `folder`, with the components below it in `rest`.
bool split_below(const fs::path& path, const fs::path& folder, std::vector<fs::path>& rest) {
  rest.clear();
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() || *f == ".") continue;
    if (p == path.end() || *p != *f) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty() && *p != ".") rest.push_back(*p);
  }
  return !rest.empty();
}

}  // namespace

int add_owner_write(const fs::path& path) {
  // Below the profiles folder every component is the users' own: none is followed when it is a
  // link, so a user's link cannot steer the change to a file of somebody else.
  const fs::path normal = path.lexically_normal();
  std::vector<fs::path> rest;
  const fs::path profiles = configuration::paths::user_profiles_directory();
  fs::path anchor = normal.parent_path();
  if (!profiles.empty() && split_below(normal, profiles, rest)) {
    anchor = profiles;
  } else {
    rest = {normal.filename()};
  }
  descriptor current(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return errno == ENOENT || errno == ENOTDIR ? -1 : errno;
  int fd = current.get();
  std::vector<std::unique_ptr<descriptor>> opened;
  for (const fs::path& component : rest) {
    opened.push_back(std::make_unique<descriptor>(::openat(fd, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)));
    fd = opened.back()->get();
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? -1 : errno;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    if (S_ISLNK(status.st_mode)) return ELOOP;
    if (&component != &rest.back()) continue;
    if ((status.st_mode & S_IWUSR) != 0) return 0;
    // The descriptor names the very file opened, whatever happens to its path meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0 ? 0 : errno;
  }
  return -1;
}

std::vector<fs::path> per_user_permission_paths(const std::string& user) {
  const fs::path own = configuration::paths::local_app_data_directory();
  fs::path base = own;
  if (!user.empty()) {
    std::string folder;
    if (winsys::get_known_folder_path(winsys::FOLDERID_LocalAppData, user, folder) != winsys::S_OK) return {};
    base = fs::path(folder) / own.filename();
  }
  const fs::path settings = configuration::paths::settings_file();
  std::vector<fs::path> paths;
  for (const fs::path& path :
       {own, settings, fs::path(settings).replace_extension(".backup"), fs::path(settings).replace_extension(".temp"),
        configuration::paths::icon_cache_directory(), configuration::paths::integrations_directory(),
        configuration::paths::integrations_config_directory(), configuration::paths::scripts_directory()}) {
    paths.push_back(path == own ? base : base / path.lexically_relative(own));
  }
  return paths;
}

namespace {

void repair(const fs::path& path) {
  const int result = add_owner_write(path);
  if (result < 0) return;
  VEXO_INSTALLER_LOG_INFO("Updated permissions for \"%s\" with result: %d\n", path.string().c_str(), result);
}

}  // namespace

void installer::repair_path_permissions(bool per_user) {
  if (per_user) {
    // Every user working in a session of their own: the console's and the others signed in.
    std::vector<winsys::session_info> sessions;
    if (const std::uint32_t code = winsys::enumerate_sessions(sessions); code != winsys::ERROR_SUCCESS) {
      VEXO_INSTALLER_LOG_ERROR("Failed to WTSEnumerateSessions. GLE: %d\n", static_cast<int>(code));
    }
    for (const winsys::session_info& session : sessions) {
      if (session.state != winsys::WTSActive) continue;
      std::u16string user;
      // A session that ended meanwhile is passed over.
      if (winsys::query_session_user_name(session.session_id, user) != winsys::ERROR_SUCCESS) continue;
      for (const fs::path& path : per_user_permission_paths(winsys::utf16_to_utf8(user))) repair(path);
    }
    try {
      for (const fs::path& path : untracked_user_folders()) repair(path);
    } catch (const std::exception& e) {
      // A profile that cannot be searched must not stop the repair of the others.
      VEXO_INSTALLER_LOG_ERROR("Failed to list the users' folders: %s\n", e.what());
    }
  }
  for (const fs::path& path : per_user_permission_paths()) repair(path);
}

void installer::repair_permissions() { repair_path_permissions(true); }

}  // namespace vexo::installer
