/*
 * Checks how console calls map onto a Unix process: text attributes become escape sequences on a
 * terminal, and signals become control events for the handlers. The output tests point the
 * standard output's descriptor at a pseudo-terminal or a pipe and read the bytes at the other end.
 * Attributes, code page and handlers outlive a single call, so tests that change them in this
 * process set them back or to the default.
 */
#include "winsys/console.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "winsys/errors.h"

namespace winsys {
namespace {

// Runs print with the standard output's descriptor pointed at fd, then puts it back.
template <typename Print>
void with_stdout_on(int fd, Print print) {
  // Text buffered earlier belongs to the old descriptor and would otherwise come out on fd.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  // A failed assertion returns from this function alone, without running print. The ASSERT macros
  // need a function that returns void.
  ASSERT_GE(saved, 0);
  dup2(fd, STDOUT_FILENO);
  print();
  // This flush must come before the descriptor is put back, or the printed text could miss fd.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

// Reads until count bytes came or nothing more arrives within five seconds.
std::string read_bytes(int fd, std::size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    pollfd ready{fd, POLLIN, 0};
    // The timeout starts anew for each wait, as the bytes may come in several pieces.
    if (poll(&ready, 1, 5000) != 1) break;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // Zero means the write end is closed. The caller then gets a short string and its comparison
    // fails.
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Prints "x" between setting attributes and setting them back to 7.
void print_coloured(std::uint16_t attributes) {
  console_handle console = get_std_handle(STD_OUTPUT_HANDLE);
  set_console_text_attribute(console, attributes);
  // The text may stay in stdio's buffer, so the expected order depends on the next attribute call
  // not overtaking it.
  std::fputs("x", stdout);
  set_console_text_attribute(console, DEFAULT_CONSOLE_ATTRIBUTES);
}

TEST(Console, AttributesAreShownAsSgrSequencesOnATerminal) {
  // The bits and the SGR numbers run in different orders: red is 1, green 2 and blue 4 in SGR. Red
  // with green and intensity gives 90 + 3 = 93, and a blue background gives 40 + 4 = 44. The
  // leading 0 drops the colours set before, and the default attributes need nothing beyond it.
  const struct {
    std::uint16_t attributes;
    const char* sequence;
  } cases[] = {
      {FOREGROUND_RED | FOREGROUND_INTENSITY, "\x1b[0;91m"},
      {FOREGROUND_RED, "\x1b[0;31m"},
      {FOREGROUND_GREEN | FOREGROUND_INTENSITY, "\x1b[0;92m"},
      {FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY, "\x1b[0;93m"},
      {FOREGROUND_RED | FOREGROUND_BLUE | FOREGROUND_INTENSITY, "\x1b[0;95m"},
      {FOREGROUND_BLUE, "\x1b[0;34m"},
      {0x0F | BACKGROUND_BLUE, "\x1b[0;97;44m"},
      {FOREGROUND_GREEN | BACKGROUND_RED | BACKGROUND_INTENSITY, "\x1b[0;32;101m"},
      {DEFAULT_CONSOLE_ATTRIBUTES, "\x1b[0m"},
  };
  int master = -1, slave = -1;
  // Containers without a devpts mount have no terminals to offer.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  for (const auto& c : cases) {
    with_stdout_on(slave, [&] { print_coloured(c.attributes); });
    const std::string expected = std::string(c.sequence) + "x\x1b[0m";
    EXPECT_EQ(read_bytes(master, expected.size()), expected) << c.attributes;
  }
  close(slave);
  close(master);
}

TEST(Console, AStreamThatIsNoTerminalGetsTheTextAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  with_stdout_on(fds[1], [] { print_coloured(FOREGROUND_RED | FOREGROUND_INTENSITY); });
  // Closing the last write end lets the read below stop at the end of the pipe, although it asks
  // for 100 bytes.
  close(fds[1]);
  EXPECT_EQ(read_bytes(fds[0], 100), "x");
  close(fds[0]);
}

TEST(Console, AttributesAreKeptPerStream) {
  console_handle output = get_std_handle(STD_OUTPUT_HANDLE);
  console_handle error = get_std_handle(STD_ERROR_HANDLE);
  ASSERT_NE(output, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(output, error);
  std::uint16_t before = 0;
  // Read rather than assumed, because the test needs only that this stream's value stays the same.
  ASSERT_TRUE(get_console_text_attribute(error, &before));
  ASSERT_TRUE(set_console_text_attribute(output, 0x1E));
  std::uint16_t now = 0;
  ASSERT_TRUE(get_console_text_attribute(output, &now));
  EXPECT_EQ(now, 0x1E);
  ASSERT_TRUE(get_console_text_attribute(error, &now));
  EXPECT_EQ(now, before);
  set_console_text_attribute(output, DEFAULT_CONSOLE_ATTRIBUTES);
}

TEST(Console, InvalidArgumentsAreRefusedWith87) {
  // 0xFFFFFFF6 is -10 as an unsigned 32-bit number.
  EXPECT_EQ(get_std_handle(0xFFFFFFF6u), nullptr);  // the input handle is not kept
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  std::uint16_t attributes = 0;
  EXPECT_FALSE(get_console_text_attribute(nullptr, &attributes));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(get_console_text_attribute(get_std_handle(STD_OUTPUT_HANDLE), nullptr));
  EXPECT_FALSE(set_console_text_attribute(nullptr, 7));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(set_console_output_cp(0));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(set_console_ctrl_handler(nullptr, true));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
}

TEST(Console, OutputCodePageIsKept) {
  const std::uint32_t before = get_console_output_cp();
  ASSERT_TRUE(set_console_output_cp(437));
  EXPECT_EQ(get_console_output_cp(), 437u);
  ASSERT_TRUE(set_console_output_cp(before));
}

// What the handlers saw: (handler, event), in call order.
struct handler_log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<char, std::uint32_t>> seen;

  // Takes a mutex, which a signal handler may not do, so the handlers using this log rely on being
  // called from ordinary thread code.
  void add(char handler, std::uint32_t event) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.emplace_back(handler, event);
    changed.notify_all();
  }
  // Blocks without a time limit until count entries came, then empties the log under the same lock
  // so that the next wait counts from zero.
  std::vector<std::pair<char, std::uint32_t>> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return seen.size() >= count; });
    return std::exchange(seen, {});
  }
};

handler_log& the_log() {
  static handler_log log;
  return log;
}

// A result of 1 takes the event, and handlers added earlier do not see it.
int handling(std::uint32_t event) {
  the_log().add('h', event);
  return 1;
}

// A result of 0 lets the event go on to the handler added before.
int passing_on(std::uint32_t event) {
  the_log().add('p', event);
  return 0;
}

TEST(Console, SignalsReachTheHandlersAsControlEventsLastAddedFirst) {
  // The order matters: with handling added last, it would take each event first, passing_on would
  // log nothing and the wait for two entries would not end.
  ASSERT_TRUE(set_console_ctrl_handler(handling, true));
  ASSERT_TRUE(set_console_ctrl_handler(passing_on, true));
  const std::pair<int, std::uint32_t> cases[] = {{SIGINT, CTRL_C_EVENT},
                                                 {SIGQUIT, CTRL_BREAK_EVENT},
                                                 {SIGHUP, CTRL_CLOSE_EVENT},
                                                 {SIGTERM, CTRL_SHUTDOWN_EVENT}};
  for (const auto& c : cases) {
    ASSERT_EQ(kill(getpid(), c.first), 0);
    // Waiting here keeps the events of one signal from mixing with those of the next.
    const auto seen = the_log().wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair('p', c.second)) << c.first;
    EXPECT_EQ(seen[1], std::make_pair('h', c.second)) << c.first;
  }
  EXPECT_TRUE(set_console_ctrl_handler(passing_on, false));
  EXPECT_TRUE(set_console_ctrl_handler(handling, false));
  // The handler is no longer registered, so removing it again is an error.
  EXPECT_FALSE(set_console_ctrl_handler(handling, false));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
}

TEST(ConsoleDeathTest, AnEventNoHandlerTakesEndsTheProcessByItsSignal) {
  // This style runs the test program anew for the child, so it does not inherit handlers or a lone
  // copied thread from this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_console_ctrl_handler(passing_on, true);
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace winsys
