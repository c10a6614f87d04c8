#pragma once
// What the crash-reporting front is built from: the report address, the crash handler, the
// release and the files attached to reports. A plain value; default-constructed, every field is
// empty (an empty dsn means nothing is ever reported).

#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::crash_reporting {

struct sentry_options {
  std::string dsn;
  std::string handler_name;
  std::string release;
  boost::filesystem::path data_dir;
  boost::filesystem::path handler_path;
  boost::filesystem::path current_file;
  boost::filesystem::path next_file;
  boost::filesystem::path installation_file;
  boost::filesystem::path settings_file;
};

}  // namespace vexo::crash_reporting
