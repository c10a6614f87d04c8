#pragma once
// What the installer's tests share: a fresh machine root per case, the installer's log for the
// case, small file helpers, and an installer whose brand is fixed (the real one asks a web
// endpoint).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "FileTestUtil.h"
#include "util_log.h"
#include "vexo/installer/installer.h"

namespace vexo::installer::test {

namespace fs = boost::filesystem;

class branded_installer : public installer {
 public:
  std::string brand = "Corvanta";

 protected:
  std::string _brand() const override { return brand; }
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class installer_test : public ::testing::Test {
 protected:
  fs::path root() const { return fs::path(machine_root_.Path()); }

  ostrel::util::test::TempFolder machine_root_;
  util::test::util_log log_{ostrel::util::LoggerMgr::Development, "installer"};
};

}  // namespace vexo::installer::test
