#pragma once
// Reads a depot capsule: the magic 0x20170110, a JSON header listing the packed files, then for
// each file a 4-byte size and its bytes (none for a link), all integers little-endian u32.
// Reads go strictly in order: open, read_magic, read_header, files, then read_size and
// read_at_least per entry. Frame failures throw capsule_exception; a malformed entry in the
// header throws nlohmann::json's type_error from files(). Nothing is allocated for more bytes
// than the file still holds. One object reads one capsule on one thread.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "vexo/pipeline/capsule_exception.h"

namespace vexo::pipeline {

class tarnel_capsule {
 public:
  static constexpr std::uint32_t magic = 0x20170110;

  struct file_info {
    std::string name;
    std::int32_t mode = 0;
    std::string link;  // empty for a regular file
  };

  explicit tarnel_capsule(boost::filesystem::path path);
  virtual ~tarnel_capsule();
  tarnel_capsule(const tarnel_capsule&) = delete;
  tarnel_capsule& operator=(const tarnel_capsule&) = delete;

  // "Failed to open capsule!"
  void open();
  // "Failed to read_size() from capsule!", "Capsule magic header mismatch!"
  void read_magic();
  // "Failed to read_size() from capsule!", "Failed to read_at_least() from capsule!",
  // "Failed to parse header!"
  void read_header();
  std::vector<file_info> files() const;
  std::uint32_t read_size();
  // Exactly n bytes from the current position; "Failed to read_at_least() from capsule!".
  std::vector<std::uint8_t> read_at_least(std::size_t n);
  void close();

 private:
  struct file_close {
    void operator()(FILE* file) const { std::fclose(file); }
  };

  const boost::filesystem::path path_;
  std::unique_ptr<FILE, file_close> file_;
  nlohmann::json header_;
};

}  // namespace vexo::pipeline
