/*
 * Runs the installed protoc as a child process, giving the tests a second implementation to
 * compare with. The encode, decode and descriptor set calls build an argument list, pass it to one
 * runner and turn a failed exit into an exception. Input and output go through temporary files
 * that vanish when each call ends. NIMBRA_SOURCE_DIR must be set, and protoc must be on the PATH.
 */
#include "protoc_peer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace vexo::protocol::test_support {
namespace {

// A temporary file removed when the object goes out of scope.
class temp_file {
 public:
  temp_file() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/protoc_peer_XXXXXX";
    // Replaces the six X characters in place with a unique suffix and creates the file, so path_
    // holds the real name afterwards. The descriptor is not needed, as later users open the file
    // by name.
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("protoc_peer: mkstemp: " + std::string(std::strerror(errno)));
    ::close(fd);
  }
  ~temp_file() { ::unlink(path_.c_str()); }
  // A copy would hold the same path, and the first of the two destroyed would remove the file
  // under the other.
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("protoc_peer: cannot write " + path_);
  }

  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

std::string source_dir() {
  const char* dir = std::getenv("NIMBRA_SOURCE_DIR");
  if (!dir || !*dir) throw std::runtime_error("protoc_peer: NIMBRA_SOURCE_DIR is not set");
  return dir;
}

std::vector<std::string> typed_args(const char* mode, const google::protobuf::Descriptor& type,
                                    const std::vector<std::string>& extra_files) {
  // For the microphone Settings this gives --encode=vexo.protocol.microphone.Settings and
  // vexo/protocol/microphone.proto, a name protoc resolves against the include directories.
  std::vector<std::string> args{std::string(mode) + "=" + type.full_name(), type.file()->name()};
  args.insert(args.end(), extra_files.begin(), extra_files.end());
  return args;
}

std::string checked(const protoc_result& result, const std::vector<std::string>& args) {
  if (result.exit_code == 0) return result.out;
  std::string command = "protoc";
  for (const auto& arg : args) command += " " + arg;
  throw std::runtime_error(command + " failed (" + std::to_string(result.exit_code) + "): " + result.err);
}

}  // namespace

protoc_result run_protoc(const std::vector<std::string>& args, const std::string& input) {
  // With files instead of pipes, the parent can simply wait: the child cannot block on a full pipe
  // that nobody is reading.
  temp_file in, out, err;
  in.write(input);

  std::vector<std::string> argv_strings{"protoc", "-I" + source_dir(), "-I/usr/include"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Holds pointers into argv_strings, so that vector must be complete first; growing it later
  // could move the strings.
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.path().c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "protoc", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn call returns the error number itself and does not report through errno.
  if (spawned != 0) throw std::runtime_error("protoc_peer: cannot start protoc: " + std::string(std::strerror(spawned)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("protoc_peer: waitpid: " + std::string(std::strerror(errno)));
  }
  protoc_result result;
  // A child ended by a signal has no exit code; -1 makes checked treat it as a failure.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = out.read();
  result.err = err.read();
  return result;
}

std::string protoc_encode(const google::protobuf::Descriptor& type, const std::string& text,
                          const std::vector<std::string>& extra_files) {
  const auto args = typed_args("--encode", type, extra_files);
  return checked(run_protoc(args, text), args);
}

std::string protoc_decode(const google::protobuf::Descriptor& type, const std::string& bytes,
                          const std::vector<std::string>& extra_files) {
  const auto args = typed_args("--decode", type, extra_files);
  return checked(run_protoc(args, bytes), args);
}

std::string protoc_descriptor_set(const std::vector<std::string>& files) {
  const temp_file set;
  std::vector<std::string> args{"--include_imports", "--descriptor_set_out=" + set.path()};
  args.insert(args.end(), files.begin(), files.end());
  checked(run_protoc(args, ""), args);
  return set.read();
}

}  // namespace vexo::protocol::test_support
