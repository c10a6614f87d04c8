#pragma once
// The base of the binary file streams: a path and a C stream opened once through
// platform::fopen (with its sharing rules), closed by destruction. Every misuse or I/O failure
// throws binary_stream_exception and leaves the stream as it was. An object belongs to the
// thread that uses it.

#include <cstdio>
#include <string>

#include <boost/filesystem/path.hpp>

namespace vexo::util {

class binary_stream {
 public:
  explicit binary_stream(boost::filesystem::path path);
  virtual ~binary_stream();
  binary_stream(const binary_stream&) = delete;
  binary_stream& operator=(const binary_stream&) = delete;

  // Opens with a C mode: "File already open!" when open, "Failed to open file!" when the open
  // fails (the stream stays closed and open may be tried again).
  void open(const std::string& mode);

  const boost::filesystem::path& path() const { return path_; }

 protected:
  // Closes the stream; the result of fclose (0 when nothing was open).
  int _close();

  const boost::filesystem::path path_;
  FILE* file_ = nullptr;
};

}  // namespace vexo::util
