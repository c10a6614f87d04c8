/*
 * Checks the facts SystemInfo reports about the machine and the process against answers obtained
 * independently from shell tools, /proc and python3. Commands go through Peer, which expects exit
 * status 0 and trims the output, so the values can be compared as text or parsed as numbers. The
 * host id is recomputed in Python from its name and serial, and the dump is compared line by line
 * with text built from the getters. python3 and the usual Linux tools must be on the path.
 */
#include "ostrel/util/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/TimeSpec.h"
#include "winsys/machine_root.h"

namespace ostrel {
namespace util {
namespace {

using test::RunCommand;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Peer(const std::string& command) {
  const test::CommandResult result = RunCommand(command);
  // Failure here is non-fatal: the command is named in the report and its output still goes back
  // to the caller.
  EXPECT_EQ(result.status, 0) << command;
  return Trimmed(result.out);
}

// The reference host ids: SHA-256 of the UTF-16LE name and the little-endian serial, one
// line per "name serial" argument pair.
std::string PythonHostIds(const std::string& arguments) {
  return Peer("python3 -c 'import hashlib,struct,sys; a = sys.argv[1:]; "
              "[print(hashlib.sha256(a[i].encode(\"utf-16-le\") + "
              "struct.pack(\"<I\", int(a[i + 1]))).hexdigest()) for i in range(0, len(a), 2)]' " +
              arguments);
}

TEST(SystemInfoTest, FactsMatchTheSystemTools) {
  const SystemInfo& info = SystemInfo::Instance();
  EXPECT_EQ(info.GetEndianness(), LittleEndian);
  EXPECT_EQ(std::to_string(info.GetCpuCount()), Peer("getconf _NPROCESSORS_ONLN"));
  // nproc honours this process's affinity mask while the count above covers processors online, so
  // under a restricted mask it may be smaller.
  EXPECT_LE(std::stoull(Peer("nproc")), info.GetCpuCount());
  EXPECT_EQ(std::to_string(info.GetPageSize()), Peer("getconf PAGESIZE"));
  // The kernel's kB is 1024 bytes: a MemTotal of 2048 kB must be reported as 2097152.
  EXPECT_EQ(info.GetMemorySize(),
            std::stoull(Peer("sed -n 's/^MemTotal: *\\([0-9]*\\) kB$/\\1/p' /proc/meminfo")) * 1024);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(std::to_string(info.GetProcessId()), pid);
  // The command runs in a child process, so this process's id is passed explicitly; asking about
  // "self" there would describe the child.
  EXPECT_EQ(std::to_string(info.GetSessionId()),
            Peer("python3 -c 'import os; print(os.getsid(" + pid + "))'"));
  EXPECT_EQ(info.GetProcessPath(), Peer("readlink /proc/" + pid + "/exe"));
  EXPECT_EQ(info.GetHostName(), Peer("hostname"));
  EXPECT_EQ(info.GetUserName(), Peer("id -un"));
  EXPECT_EQ(info.GetOSType(), SystemInfo::OSLinux);
  EXPECT_EQ(&SystemInfo::Instance(), &info);
}

TEST(SystemInfoTest, HostIdIsTheDigestOfTheShortNameAndTheMachineSerial) {
  // The serial comes from the machine id, else D-Bus's copy of it, else the one the machine
  // root keeps (made by the first use). An empty id file is an id never made.
  const std::string hostId = SystemInfo::Instance().GetHostId();
  // GetHostId has to run before this command, since the first use may create the volume-serial
  // file that Python looks for. The name is cut at its first dot, upper-cased and limited to 15
  // characters, so "build-server-number-1.lan" becomes "BUILD-SERVER-NU". The serial is the first
  // eight hex digits of the id read as one number.
  const std::string expected = Peer(
      "python3 -c 'import hashlib,os,socket,struct,sys; "
      "name = socket.gethostname().split(\".\")[0].upper()[:15]; "
      "ids = [\"/etc/machine-id\", \"/var/lib/dbus/machine-id\", sys.argv[1] + \"/volume-serial\"]; "
      "serial = int(open(next(p for p in ids if os.path.exists(p) and os.path.getsize(p))).read()[:8], 16); "
      "print(hashlib.sha256(name.encode(\"utf-16-le\") + struct.pack(\"<I\", serial))."
      "hexdigest())' '" + winsys::machine_root() + "'");
  EXPECT_EQ(hostId, expected);
  EXPECT_EQ(hostId.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The python process above and a freshly built object agree.
  EXPECT_EQ(SystemInfo().GetHostId(), hostId);
}

TEST(SystemInfoTest, MakeHostIdHashesTheNameBytesThenTheSerial) {
  struct Case {
    std::string name;
    ui32 serial;
  };
  // The last name is UTF-8 for five characters: its first two bytes become a single UTF-16 unit,
  // so 10 + 4 bytes are hashed. The R also ends the hex escape, which a letter from A to F would
  // extend.
  const std::vector<Case> cases = {
      {"VM", 0x3d1219c7u},
      {"FIFTEEN-CHARS-X", 1},  // the longest name: 30 + 4 bytes hashed
      {"\xc3\x84RGER", 0xffffffffu},
  };
  std::string arguments;
  std::string ours;
  for (const Case& c : cases) {
    // Serials travel in decimal, the first pair being 'VM' 1024596423. The quotes are for the
    // shell, so a name added to the cases must not contain a single quote.
    arguments += "'" + c.name + "' " + std::to_string(c.serial) + " ";
    ours += SystemInfo::MakeHostId(c.name, c.serial) + "\n";
  }
  // Peer strips the last newline, which is put back to match the one after each of our digests.
  EXPECT_EQ(ours, PythonHostIds(arguments) + "\n");
  EXPECT_NE(SystemInfo::MakeHostId("HOST-A", 7), SystemInfo::MakeHostId("HOST-B", 7));
  // Zero and sixteen characters lie just outside the accepted lengths of 1 to 15.
  for (const std::string bad : {"", "SIXTEEN-CHARS-XY"}) {
    try {
      SystemInfo::MakeHostId(bad, 1);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.errorCode, 87) << bad;
    }
  }
}

TEST(SystemInfoTest, DumpWritesThirteenLabelledLines) {
  const SystemInfo& info = SystemInfo::Instance();
  const std::string startDirectory = processStartDirectory();
  // The captured directory stays what it was when the process started.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  std::ostringstream out;
  info.Dump(out);
  // The directory is restored before the comparisons, so a mismatch below cannot leave later tests
  // running in the root directory.
  ASSERT_EQ(chdir(here), 0);

  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> expected = {
      "Endianness: LittleEndian",
      "CPU count: " + std::to_string(info.GetCpuCount()),
      "Page size: " + std::to_string(info.GetPageSize()),
      "Memory size: " + std::to_string(info.GetMemorySize()),
      "Session id: " + std::to_string(info.GetSessionId()),
      "Process path: " + info.GetProcessPath(),
      "Process id: " + std::to_string(info.GetProcessId()),
      "Process start directory: " + startDirectory,
      "Process start time: " + FormatTimeSpec(processStartTime(), "%c"),
      "Host name: " + info.GetHostName(),
      "Host Id: " + info.GetHostId(),
      "User name: " + info.GetUserName(),
      "OS: Linux",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(startDirectory.empty());
}

TEST(SystemInfoTest, StartTimeIsTakenBeforeMain) {
  const TimeSpec& start = processStartTime();
  EXPECT_FALSE(start < TimeSpec(1600000000, 0));
  EXPECT_FALSE(GetCurrentTime() < start);
  // To the millisecond.
  EXPECT_EQ(start.nanoseconds % 1000000, 0);
  // Equal addresses show that callers share one stored value instead of receiving a new reading.
  EXPECT_EQ(&processStartTime(), &start);
}

}  // namespace
}  // namespace util
}  // namespace ostrel
