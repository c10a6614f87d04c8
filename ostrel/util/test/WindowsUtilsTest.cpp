/*
 * Checks text conversion, file times, pipes, environment lookups, and the owners of global memory,
 * window classes and windows. Conversions are held against iconv and Python run as child
 * processes, so expected results do not come from the code under test. Resource tests keep the raw
 * handle past the owner's scope and then ask the winsys layer whether the object still exists.
 * Failures mostly go through ExpectErrorCode, which wants both the code and its formatted message.
 * Several tests change process-wide state such as the descriptor limit or the environment, and
 * must put it back.
 */
#include "ostrel/util/WindowsUtils.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

using test::RunCommand;
using test::TempFile;
using test::ToHex;

// Runs the call and passes only if it throws an Exception whose code matches and whose message is
// exactly the formatted text of that code. The label tells which case failed, as many cases share
// this one place.
void ExpectErrorCode(const std::function<void()>& call, OSTREL_UTIL_ERROR_CODE code,
                     const std::string& what) {
  try {
    call();
    ADD_FAILURE() << what << ": no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode, code) << what;
    EXPECT_EQ(e.message, FormatErrorCode(code)) << what;
  }
}

// Strict by default, so invalid input throws; pass 0 as the flags to get replacement characters
// instead.
std::u16string ToUTF16(const std::string& text, ui32 flags = MB_ERR_INVALID_CHARS) {
  return MultiByteToUTF16(CP_UTF8, text.data(), text.size(), flags);
}

// The counterpart of ToUTF16, also strict by default. The strict flags of the two directions
// differ and cannot be exchanged.
std::string ToUTF8(const std::u16string& text, ui32 flags = WC_ERR_INVALID_CHARS) {
  return UTF16ToUTF8(text.data(), text.size(), flags);
}

// UTF-16 code units as little-endian bytes.
std::string LittleEndian(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    // Shifting gives the same bytes on any host, which copying the string's memory would not:
    // 0xD83D becomes 3D D8.
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

test::CommandResult Iconv(const std::string& from, const std::string& to,
                          const std::string& input) {
  // The input travels in a file, so zero bytes and invalid sequences never pass through the
  // shell's command line. The file must stay in scope until the command has finished.
  TempFile file(input);
  return RunCommand("iconv -f " + from + " -t " + to + " " + file.Path() + " 2>/dev/null");
}

TEST(WindowsUtils, UTF8ToUTF16AgreesWithIconvBothWays) {
  // The text with the embedded zero needs its length of 10 spelled out, or it would end at "nul".
  const std::string valid[] = {
      "abc",
      std::string("nul\0inside", 10),
      "\x7F\xC2\x80\xDF\xBF",                  // the edges of one and two bytes
      "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80",  // three bytes around the surrogate range
      "\xEF\xBF\xBD\xEF\xBF\xBE\xEF\xBF\xBF",  // U+FFFD and the noncharacters U+FFFE, U+FFFF
      "\xF0\x90\x80\x80",                      // U+10000, the first surrogate pair
      "smile \xF0\x9F\x98\x80 ok",             // U+1F600
      "\xF4\x8F\xBF\xBF",                      // U+10FFFF, the last code point
      "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87",
  };
  for (const std::string& text : valid) {
    // Each text is converted both ways by both implementations. A round trip through our own code
    // alone would miss an error made the same way in each direction.
    const std::u16string wide = ToUTF16(text);
    const auto forth = Iconv("UTF-8", "UTF-16LE", text);
    EXPECT_EQ(forth.status, 0) << ToHex(text);
    EXPECT_EQ(ToHex(LittleEndian(wide)), ToHex(forth.out)) << ToHex(text);
    EXPECT_EQ(ToUTF8(wide), text) << ToHex(text);
    const auto back = Iconv("UTF-16LE", "UTF-8", LittleEndian(wide));
    EXPECT_EQ(back.status, 0) << ToHex(text);
    EXPECT_EQ(back.out, text);
  }
}

TEST(WindowsUtils, InvalidTextFailsWhereIconvFails) {
  // The literals before "abc" are split because a hex escape takes in every hex digit after it,
  // and a, b and c are such digits.
  const std::string invalidUTF8[] = {
      "\x80",                 // continuation without a lead byte
      "\xC0\xAF",             // overlong "/"
      "\xE0\x80\xAF",         // overlong, three bytes
      "\xF0\x80\x80\xAF",     // overlong, four bytes
      "\xED\xA0\x80",         // an encoded surrogate (CESU-8)
      "\xED\xA0\xBD\xED\xB8\x80",
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFE",
      "\xFF",
      "ok\xE2\x82",           // cut off at the end
      "\xE2\x82" "abc",       // cut off in the middle
  };
  for (const std::string& text : invalidUTF8) {
    // Iconv has to reject the text too, which confirms that the case itself is invalid and not
    // just refused by our converter.
    EXPECT_NE(Iconv("UTF-8", "UTF-16LE", text).status, 0) << ToHex(text);
    ExpectErrorCode([&] { ToUTF16(text); }, winsys::ERROR_NO_UNICODE_TRANSLATION, ToHex(text));
  }
  // In UTF-16 a high surrogate (D800 to DBFF) must be directly followed by a low one (DC00 to
  // DFFF); each entry breaks that rule in its own way.
  const std::u16string invalidUTF16[] = {
      {0xD800},              // a lone high surrogate at the end
      {0xDC00},              // a lone low surrogate
      {u'a', 0xD83D, u'b'},  // a high surrogate followed by no low one
      {0xDE00, 0xD83D},      // a pair in the wrong order
  };
  for (const std::u16string& text : invalidUTF16) {
    const std::string bytes = LittleEndian(text);
    EXPECT_NE(Iconv("UTF-16LE", "UTF-8", bytes).status, 0) << ToHex(bytes);
    ExpectErrorCode([&] { ToUTF8(text); }, winsys::ERROR_NO_UNICODE_TRANSLATION, ToHex(bytes));
  }
}

TEST(WindowsUtils, WithoutTheStrictFlagInvalidTextBecomesReplacementCharacters) {
  // Python replaces the same maximal invalid sequences with one U+FFFD each.
  const std::string utf8[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "ok\xE2\x82",
                              "\xE2\x82" "abc", "\xF4\x90\x80\x80", "\xF0\x9F\x98" "\xF0\x9F\x98\x80"};
  const std::u16string utf16[] = {{0xD800}, {u'a', 0xD83D, u'b'}, {0xDE00, 0xD83D, 0xDE00}};
  // Each argument is "8:" or "16:" followed by hex, and the script prints the converted bytes as
  // one hex line per argument. Hex keeps invalid bytes away from the shell's quoting.
  std::string command =
      "python3 -c 'import sys\n"
      "for a in sys.argv[1:]:\n"
      " k, x = a.split(\":\"); x = bytes.fromhex(x)\n"
      " print(x.decode(\"utf-8\", \"replace\").encode(\"utf-16-le\").hex() if k == \"8\" else "
      "x.decode(\"utf-16-le\", \"replace\").encode(\"utf-8\").hex())'";
  std::string ours;
  for (const std::string& text : utf8) {
    command += " 8:" + ToHex(text);
    // Lines must be added in the same order as the arguments, because the two outputs are compared
    // as whole strings.
    ours += ToHex(LittleEndian(ToUTF16(text, 0))) + "\n";
  }
  for (const std::u16string& text : utf16) {
    command += " 16:" + ToHex(LittleEndian(text));
    ours += ToHex(ToUTF8(text, 0)) + "\n";
  }
  const auto python = RunCommand(command);
  EXPECT_EQ(python.status, 0);
  EXPECT_EQ(ours, python.out);
}

TEST(WindowsUtils, ConversionArgumentChecks) {
  // A null pointer is accepted with length 0 and refused with any other length tried here.
  EXPECT_EQ(MultiByteToUTF16(CP_UTF8, nullptr, 0, MB_ERR_INVALID_CHARS), u"");
  EXPECT_EQ(UTF16ToUTF8(nullptr, 0, WC_ERR_INVALID_CHARS), "");
  EXPECT_EQ(UTF16ToUTF8(u"abc", 3, WC_ERR_INVALID_CHARS), "abc");
  // CP_ACP is read as UTF-8 too: C3 A9 gives the single unit U+00E9, not two characters.
  EXPECT_EQ(MultiByteToUTF16(CP_ACP, "\xC3\xA9", 2, 0), u"\u00e9");
  // Each direction refuses the other's strict flag, so mixing them up is reported and does not
  // quietly turn checking off.
  const std::pair<std::function<void()>, const char*> invalid[] = {
      {[] { MultiByteToUTF16(CP_UTF8, nullptr, 1, MB_ERR_INVALID_CHARS); }, "null text"},
      {[] { UTF16ToUTF8(nullptr, 1, WC_ERR_INVALID_CHARS); }, "null wide text"},
      {[] { MultiByteToUTF16(1252, "a", 1, 0); }, "another code page"},
      {[] { MultiByteToUTF16(CP_UTF8, "a", 1, WC_ERR_INVALID_CHARS); }, "another flag"},
      {[] { UTF16ToUTF8(u"a", 1, MB_ERR_INVALID_CHARS); }, "another wide flag"},
  };
  for (const auto& [call, what] : invalid) {
    ExpectErrorCode(call, winsys::ERROR_INVALID_PARAMETER, what);
  }
}

TEST(WindowsUtils, FileTimesAndSecondsSince1970) {
  // A file time is a 64-bit count of 100-nanosecond ticks since 1601, split into two 32-bit
  // halves.
  const auto fileTime = [](ui64 ticks) {
    return winsys::filetime{static_cast<ui32>(ticks), static_cast<ui32>(ticks >> 32)};
  };
  // The epochs lie 11644473600 seconds apart, which at 10000000 ticks a second gives
  // 116444736000000000. The last row needs unsigned division: the largest count is 1844674407370
  // whole seconds, less the offset 1833029933770, whereas read as signed it would be -1 tick.
  const std::pair<ui64, i64> toSeconds[] = {
      {116444736000000000ull, 0},
      {116444736000000000ull + 9999999, 0},  // the fraction of a second is dropped
      {116444736000000000ull + 10000000, 1},
      {125911584000000000ull, 946684800},    // 2000-01-01
      {0, -11644473600},                     // 1601-01-01
      {~0ull, 1833029933770},
  };
  for (const auto& [ticks, seconds] : toSeconds) {
    EXPECT_EQ(FILETIMEToi64(fileTime(ticks)), seconds) << ticks;
  }
  // For 2000-01-01, 946684800 + 11644473600 = 12591158400 seconds, times 10000000 is
  // 125911584000000000, the same count as in the table above, here in hex.
  const std::pair<i64, ui64> toTicks[] = {
      {0, 116444736000000000ull},
      {946684800, 0x01BF53EB256D4000ull},
      {-11644473600, 0},
      {4102444800, 157469184000000000ull},  // 2100-01-01
  };
  for (const auto& [seconds, ticks] : toTicks) {
    const winsys::filetime converted = i64ToFILETIME(seconds);
    EXPECT_EQ(converted.low_date_time, static_cast<ui32>(ticks)) << seconds;
    EXPECT_EQ(converted.high_date_time, static_cast<ui32>(ticks >> 32)) << seconds;
  }
}

// The descriptors the shell started by popen holds.
std::vector<std::string> ChildDescriptors() {
  // The shell puts its own process number in place of $$. It starts after the pipes are made, so
  // it holds those descriptors that survived exec.
  std::istringstream listing(RunCommand("ls /proc/$$/fd").out);
  std::vector<std::string> descriptors;
  for (std::string fd; listing >> fd;) descriptors.push_back(fd);
  return descriptors;
}

bool Contains(const std::vector<std::string>& descriptors, int fd) {
  for (const auto& d : descriptors) {
    // The listing is text, so the descriptor is turned into text rather than each entry into a
    // number.
    if (d == std::to_string(fd)) return true;
  }
  return false;
}

TEST(WindowsUtils, PipeEndsCarryDataAndAreClosedOnExec) {
  int handles[2] = {-1, -1};
  ASSERT_EQ(CreateOverlappedPipe(handles), 0);
  // The flag sits on each descriptor separately, so both ends need checking.
  EXPECT_TRUE(fcntl(handles[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(handles[1], F_GETFD) & FD_CLOEXEC);
  // As with pipe(), index 1 is the writing end and index 0 the reading end.
  ASSERT_EQ(write(handles[1], "out", 3), 3);
  // Zeroed so that the three bytes read are followed by a terminator for the string comparison.
  char buffer[8] = {};
  ASSERT_EQ(read(handles[0], buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "out");

  // A plain pipe shows that the listing would see leaked ends.
  int plain[2];
  ASSERT_EQ(pipe(plain), 0);
  const auto descriptors = ChildDescriptors();
  EXPECT_TRUE(Contains(descriptors, plain[0]) && Contains(descriptors, plain[1]));
  EXPECT_FALSE(Contains(descriptors, handles[0]));
  EXPECT_FALSE(Contains(descriptors, handles[1]));
  for (int fd : {plain[0], plain[1], handles[0], handles[1]}) close(fd);
}

TEST(WindowsUtils, PipeFailureReportsTheLastErrorAndLeavesNothingOpen) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int handles[2] = {-1, -1};
  // dup returns the lowest free number, so all descriptors below it are in use.
  int spare = dup(0);  // leaves exactly one descriptor free under the limit below
  rlimit low = saved;
  // The limit is one more than the highest descriptor allowed. If spare is 7, the limit is 8 and
  // only 7 can still be opened, while a pipe needs two.
  low.rlim_cur = static_cast<rlim_t>(spare) + 1;
  close(spare);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int result = CreateOverlappedPipe(handles);
  // Read at once, because the calls that follow could overwrite it.
  const ui32 error = winsys::last_error();
  // Must come before the limit is raised again, or it would succeed even if the failed call had
  // kept the descriptor.
  spare = dup(0);  // the one free descriptor is still free
  // Restored ahead of the checks, so no outcome of theirs leaves the process under the low limit.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, winsys::ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_NE(spare, -1);
  close(spare);
}

TEST(WindowsUtils, EnvironmentVariables) {
  const char* name = "OSTREL_UTIL_TEST_VARIABLE";
  unsetenv(name);
  // An unset variable and an empty one both give an empty string, so a caller cannot tell them
  // apart.
  EXPECT_EQ(GetEnvironmentVariableA(name), "");
  setenv(name, "caf\xC3\xA9 \xF0\x9F\x98\x80", 1);
  EXPECT_EQ(GetEnvironmentVariableA(name), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  setenv(name, "", 1);
  EXPECT_EQ(GetEnvironmentVariableA(name), "");
  const std::string path = std::getenv("PATH");
  EXPECT_EQ(GetEnvironmentVariableA("PATH"), path);

  ExpectErrorCode([] { GetEnvironmentVariableA(""); }, winsys::ERROR_INVALID_PARAMETER,
                  "empty name");
  // Names and values are both checked strictly as UTF-8: invalid bytes throw and are not replaced.
  ExpectErrorCode([] { GetEnvironmentVariableA("BAD\xFF"); },
                  winsys::ERROR_NO_UNICODE_TRANSLATION, "invalid name");
  setenv(name, "bad\xC0\xAF", 1);
  ExpectErrorCode([&] { GetEnvironmentVariableA(name); }, winsys::ERROR_NO_UNICODE_TRANSLATION,
                  "invalid value");
  // The environment belongs to the whole process, so the invalid value must not stay for later
  // tests.
  unsetenv(name);
}

TEST(WindowsUtils, HGLOBALPtrReleaseHandsOverWithoutFreeing) {
  // Declared outside the block so that the memory can be examined after its owner is gone.
  winsys::hglobal handle;
  {
    HGLOBALPtr memory(winsys::GHND, 16);
    handle = memory.GetHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(memory.IsOwner());
    EXPECT_EQ(memory.GetSize(), 16u);
    ASSERT_NE(memory.GetPtr(), nullptr);
    // GHND asks for zero-filled memory, so all 16 bytes must be zero before anything is written.
    EXPECT_EQ(std::memcmp(memory.GetPtr(), std::string(16, '\0').data(), 16), 0);
    // Eight bytes are the seven letters and the terminator that the string comparison below relies
    // on.
    std::memcpy(memory.GetPtr(), "payload", 8);
    // Release hands back the handle and empties the owner, which is why a second call returns
    // null.
    EXPECT_EQ(memory.Release(), handle);
    EXPECT_EQ(memory.GetHandle(), nullptr);
    EXPECT_EQ(memory.GetPtr(), nullptr);
    EXPECT_EQ(memory.GetSize(), 0u);
    EXPECT_FALSE(memory.IsOwner());
    EXPECT_EQ(memory.Release(), nullptr);
  }
  // Still allocated, and unlocked: one more lock is the only one.
  EXPECT_EQ(winsys::global_size(handle), 16u);
  void* data = winsys::global_lock(handle);
  EXPECT_STREQ(static_cast<const char*>(data), "payload");
  // Unlocking returns false once no lock is left. If Release had kept its own lock, one would
  // remain here and the result would be true.
  EXPECT_FALSE(winsys::global_unlock(handle));

  {
    HGLOBALPtr borrowed;
    // Attach locks the block and learns its size in either mode; the flag decides whether the
    // destructor frees it.
    borrowed.Attach(handle, false);
    EXPECT_EQ(borrowed.GetPtr(), data);
    EXPECT_EQ(borrowed.GetSize(), 16u);
  }
  EXPECT_EQ(winsys::global_size(handle), 16u);  // not owned: not freed
  {
    HGLOBALPtr owned;
    owned.Attach(handle, true);
  }
  // The size of a freed handle is 0, which alone could also mean an empty block, so the error code
  // is checked as well.
  EXPECT_EQ(winsys::global_size(handle), 0u);  // owned: freed
  EXPECT_EQ(winsys::last_error(), winsys::ERROR_INVALID_HANDLE);
}

TEST(WindowsUtils, HGLOBALPtrMovesAndFailures) {
  HGLOBALPtr first(winsys::GMEM_MOVEABLE, 4);
  HGLOBALPtr second(winsys::GMEM_FIXED, 8);
  // Kept as plain values, since the owners lose or exchange their handles below.
  const winsys::hglobal firstHandle = first.GetHandle();
  const winsys::hglobal secondHandle = second.GetHandle();

  first.Swap(second);
  EXPECT_EQ(first.GetHandle(), secondHandle);
  EXPECT_EQ(first.GetSize(), 8u);
  EXPECT_EQ(second.GetHandle(), firstHandle);

  first = std::move(second);  // frees the 8-byte block first held
  EXPECT_EQ(first.GetHandle(), firstHandle);
  EXPECT_EQ(first.GetSize(), 4u);
  EXPECT_EQ(second.GetHandle(), nullptr);
  EXPECT_EQ(winsys::global_size(secondHandle), 0u);
  HGLOBALPtr& self = first;
  // A move onto itself through an alias. Freeing the held block before taking over the source's
  // would destroy the very block being moved.
  first = std::move(self);
  EXPECT_EQ(first.GetHandle(), firstHandle);
  HGLOBALPtr moved(std::move(first));
  EXPECT_EQ(moved.GetHandle(), firstHandle);
  // Reading a moved-from owner is intended: it must be empty, or both destructors would free one
  // block.
  EXPECT_EQ(first.GetHandle(), nullptr);

  // A refused allocation does not throw from the constructor; it leaves an empty owner, so callers
  // have to test the handle.
  HGLOBALPtr failed(0x8000, 4);  // flags the system refuses
  EXPECT_EQ(failed.GetHandle(), nullptr);
  EXPECT_EQ(failed.GetPtr(), nullptr);
  EXPECT_FALSE(failed.IsOwner());

  HGLOBALPtr unknown;
  int notABlock;
  // The address of a local variable is no allocated block, so Attach throws, yet it keeps the
  // handle with a null pointer. Passing false matters, as the destructor must not try to free that
  // address.
  ExpectErrorCode([&] { unknown.Attach(&notABlock, false); }, winsys::ERROR_INVALID_HANDLE,
                  "unknown handle");
  EXPECT_EQ(unknown.GetHandle(), &notABlock);
  EXPECT_EQ(unknown.GetPtr(), nullptr);
}

// Gives the classes a procedure whose address can be compared after registration.
winsys::lresult TestProcedure(winsys::hwnd, ui32 message, winsys::wparam, winsys::lparam) {
  return message;
}

TEST(WindowsUtils, WindowClassRegistersWithItsMenuNameAndUnregisters) {
  const std::string longMenu(1000, 'm');
  // The menu names cover text outside ASCII, an empty name and one of 1000 characters. The long
  // string must outlive this table, which holds only a pointer into it.
  const std::pair<const char*, std::u16string> menus[] = {
      {"Menu \xE2\x9C\x93", u"Menu \u2713"}, {"", u""}, {longMenu.c_str(), std::u16string(1000, u'm')}};
  // Windows takes a system colour as a brush when its index plus one is cast to the handle type;
  // the added one keeps index 0 apart from a null brush.
  const winsys::hbrush brush = reinterpret_cast<winsys::hbrush>(winsys::COLOR_WINDOW + 1);
  for (const auto& [menu, wideMenu] : menus) {
    {
      WindowClass windowClass("ostrel_util_test_class_\xC3\xA9", TestProcedure,
                              winsys::CS_HREDRAW | winsys::CS_VREDRAW, nullptr,
                              winsys::arrow_cursor(), brush, menu, winsys::module_handle());
      const auto found = winsys::find_class(u"ostrel_util_test_class_\u00e9", winsys::module_handle());
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->atom, windowClass.GetAtom());
      // CS_VREDRAW is 1 and CS_HREDRAW is 2, so together they make 3.
      EXPECT_EQ(found->style, 3u);
      EXPECT_EQ(found->proc, TestProcedure);
      EXPECT_EQ(found->icon, nullptr);
      EXPECT_EQ(found->cursor, winsys::arrow_cursor());
      EXPECT_EQ(found->background, brush);
      EXPECT_EQ(found->menu_name, wideMenu);
    }
    // The class must be gone once its owner leaves scope. The next pass registers the same name
    // and would otherwise fail.
    EXPECT_FALSE(winsys::find_class(u"ostrel_util_test_class_\u00e9", winsys::module_handle()));
  }
  // A null menu means no menu name at all, unlike "" above, which is stored as an empty name. The
  // object lives to the end of the test, so the last check finds its name already taken.
  WindowClass noMenu("ostrel_util_test_class", TestProcedure, 0, nullptr, nullptr, nullptr,
                     nullptr, winsys::module_handle());
  EXPECT_FALSE(winsys::find_class(u"ostrel_util_test_class", winsys::module_handle())->menu_name);

  const std::pair<std::function<void()>, const char*> invalid[] = {
      {[] { WindowClass("", TestProcedure, 0, nullptr, nullptr, nullptr, nullptr,
                        winsys::module_handle()); }, "empty name"},
      {[] { WindowClass("c", nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                        winsys::module_handle()); }, "no procedure"},
      {[] { WindowClass("c", TestProcedure, 0, nullptr, nullptr, nullptr, nullptr, nullptr); },
       "no instance"},
  };
  for (const auto& [call, what] : invalid) {
    ExpectErrorCode(call, winsys::ERROR_INVALID_PARAMETER, what);
  }
  ExpectErrorCode([] { WindowClass("ostrel_util_test_class", TestProcedure, 0, nullptr, nullptr,
                                   nullptr, nullptr, winsys::module_handle()); },
                  winsys::ERROR_ALREADY_EXISTS, "registered twice");
}

TEST(WindowsUtils, WindowIsCreatedWithTheClassAndDestroyed) {
  // Declared outside the window's block, so the class is still registered when the window is
  // destroyed.
  WindowClass windowClass("ostrel_util_test_window_class", TestProcedure, 0, nullptr, nullptr,
                          nullptr, nullptr, winsys::module_handle());
  int param = 0;
  winsys::hwnd handle;
  {
    // The rectangle is given as x, y, width and height, not as two corners.
    Window window(windowClass, {1, 2, 3, 4}, "w\xC3\xAFndow", winsys::WS_POPUP,
                  winsys::WS_EX_TOOLWINDOW, nullptr, nullptr, &param);
    handle = window.GetHandle();
    const auto created = winsys::find_window(handle);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->class_name, u"ostrel_util_test_window_class");
    EXPECT_EQ(created->window_name, u"w\u00efndow");
    EXPECT_EQ(created->style, winsys::WS_POPUP);
    EXPECT_EQ(created->ex_style, winsys::WS_EX_TOOLWINDOW);
    EXPECT_EQ(std::vector<int>({created->x, created->y, created->width, created->height}),
              std::vector<int>({1, 2, 3, 4}));
    EXPECT_EQ(created->instance, winsys::module_handle());
    // The creation parameter must arrive as the same pointer, since a window procedure would cast
    // it back.
    EXPECT_EQ(created->param, &param);
    // Posting works only while the window exists, so this shows that the handle is live before the
    // owner destroys it.
    EXPECT_TRUE(winsys::post_message(handle, winsys::WM_USER, 0, 0));
  }
  EXPECT_FALSE(winsys::find_window(handle).has_value());

  // Removes the class behind its owner's back. Creating a window then fails because the class is
  // not found, and the owner's destructor later runs with nothing left to unregister.
  winsys::unregister_class(u"ostrel_util_test_window_class", winsys::module_handle());
  ExpectErrorCode([&] { Window(windowClass, {}, "", 0, 0, nullptr, nullptr, nullptr); },
                  winsys::ERROR_FILE_NOT_FOUND, "class gone");
}

}  // namespace
}  // namespace util
}  // namespace ostrel
