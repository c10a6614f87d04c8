#pragma once
// A settings backend on one file: read whole, written whole to a temporary file beside it and
// renamed into place, owner-only (0600), so a reader never sees half a document (its folder made
// owner-only (0700) when missing, whatever the umask); set aside as
// "<file>.broken-<n>". Any thread; concurrent writes are serialised by the store.

#include <string>

#include <boost/filesystem/path.hpp>

#include "vexo/settings/settings.h"

namespace vexo {

class file_storage : public settings::storage {
 public:
  explicit file_storage(boost::filesystem::path file);

  std::string description() const override;
  // Empty for a missing file; throws std::runtime_error when it cannot be read.
  std::string read() override;
  // Throws std::runtime_error; "attempt to write a readonly database" when refused for want of
  // rights or on a read-only medium.
  void write(const std::string& text) override;
  std::string set_aside() override;

 private:
  const boost::filesystem::path file_;
};

}  // namespace vexo
