// The machine's desktop: which top-level windows are on it and in what order, showing, hiding,
// minimising, restoring and bringing to the front, windows of another process, and windows whose
// process has ended.

#include "winsys/desktop.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "scoped_machine_root.h"

namespace winsys {
namespace {

// Leaves each message to the default handling, so what the tests observe comes from the desktop
// calls and not from a window procedure.
lresult quiet_proc(hwnd window, std::uint32_t id, wparam w, lparam l) { return def_window_proc(window, id, w, l); }

// Runs each test against its own machine root with one window class registered. root_ is a member,
// so it is set up before the constructor body registers the class and torn down after the
// destructor body unregisters it.
class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    window_class_ex wc;
    wc.proc = quiet_proc;
    wc.instance = module_handle();
    wc.class_name = u"DesktopTest";
    register_class(wc);
  }
  ~DesktopTest() override { unregister_class(u"DesktopTest", module_handle()); }

  static hwnd make(std::uint32_t style, const char16_t* title) {
    return create_window(0, u"DesktopTest", title, style, 0, 0, 10, 10, nullptr, nullptr, module_handle(), nullptr);
  }

  // Collects the enumeration into a vector in the order the windows are handed out. The vector's
  // address travels through the lparam because a lambda without captures is needed as the
  // callback, and returning true keeps the enumeration going.
  static std::vector<hwnd> listed() {
    std::vector<hwnd> windows;
    enum_windows(
        [](hwnd window, lparam value) {
          reinterpret_cast<std::vector<hwnd>*>(value)->push_back(window);
          return true;
        },
        reinterpret_cast<lparam>(&windows));
    return windows;
  }

  winsys_test::scoped_machine_root root_;
};

TEST_F(DesktopTest, VisibleTopLevelWindowsAreListedFrontToBack) {
  const hwnd first = make(WS_VISIBLE, u"first");
  const hwnd hidden = make(WS_POPUP, u"hidden");
  const hwnd second = make(WS_VISIBLE | WS_MINIMIZE, u"second");
  const hwnd child = create_window(0, u"DesktopTest", u"child", WS_VISIBLE, 0, 0, 1, 1, first, nullptr,
                                   module_handle(), nullptr);
  ASSERT_TRUE(first != nullptr && hidden != nullptr && second != nullptr && child != nullptr);
  // A new window goes to the front, so second precedes first although it was made later. Being
  // minimised does not keep it off the list; lacking WS_VISIBLE or having a parent does.
  EXPECT_EQ(listed(), (std::vector<hwnd>{second, first}));
  std::uint32_t process = 0;
  EXPECT_EQ(get_window_thread_process_id(second, &process), static_cast<std::uint32_t>(::syscall(SYS_gettid)));
  EXPECT_EQ(process, static_cast<std::uint32_t>(::getpid()));
  // A window that has not been shown yet has no thread to report, so the call returns 0.
  EXPECT_EQ(get_window_thread_process_id(hidden, &process), 0u);
  EXPECT_TRUE(is_iconic(second));
  EXPECT_FALSE(is_iconic(first));
  EXPECT_EQ(get_foreground_window(), nullptr);

  // A hidden window joins when first shown; a child window never does.
  EXPECT_FALSE(show_window(hidden, SW_SHOWMINIMIZED));
  EXPECT_FALSE(show_window(child, SW_SHOW));
  EXPECT_EQ(listed(), (std::vector<hwnd>{hidden, second, first}));

  // was_visible is the value show_window must return; the other two flags are the state
  // afterwards.
  struct show_case {
    hwnd window;
    int command;
    bool was_visible;
    bool visible;
    bool iconic;
  };
  // The rows run in order and build on each other. SW_SHOW leaves a minimised window minimised,
  // but hiding drops that state, so the next SW_SHOW brings second back unminimised. The unknown
  // command 42 returns false and leaves first visible as it was.
  const show_case cases[] = {
      {second, SW_RESTORE, true, true, false},  {second, SW_MINIMIZE, true, true, true},
      {second, SW_SHOW, true, true, true},      {second, SW_HIDE, true, false, false},
      {second, SW_SHOW, false, true, false},    {second, SW_SHOWNORMAL, true, true, false},
      {first, 42, false, true, false},
  };
  for (const show_case& c : cases) {
    EXPECT_EQ(show_window(c.window, c.command), c.was_visible) << c.command;
    EXPECT_EQ(is_window_visible(c.window), c.visible) << c.command;
    EXPECT_EQ(is_iconic(c.window), c.iconic) << c.command;
  }

  EXPECT_TRUE(set_foreground_window(first));
  EXPECT_EQ(get_foreground_window(), first);
  // Only first moves: {hidden, second, first} becomes {first, hidden, second}. Hiding and showing
  // second above did not change its place.
  EXPECT_EQ(listed(), (std::vector<hwnd>{first, hidden, second}));
  EXPECT_FALSE(set_foreground_window(child));
  ASSERT_TRUE(destroy_window(first));
  // The foreground does not pass to the next window when its holder is destroyed.
  EXPECT_EQ(get_foreground_window(), nullptr);
  EXPECT_EQ(listed(), (std::vector<hwnd>{hidden, second}));
  // An enumeration stops when its procedure says so.
  int seen = 0;
  EXPECT_FALSE(enum_windows(
      [](hwnd, lparam value) {
        ++*reinterpret_cast<int*>(value);
        return false;
      },
      reinterpret_cast<lparam>(&seen)));
  // Two windows are listed, so one call shows the early stop, and enum_windows itself returns
  // false for it.
  EXPECT_EQ(seen, 1);
  destroy_window(second);
  destroy_window(hidden);
  destroy_window(child);
}

// Two pipes keep the processes in step: ready carries the window handle to the parent, done
// releases the child once the parent has changed the window. The fork comes after the fixture is
// set up, so both work on the same root.
TEST_F(DesktopTest, AnotherProcesssWindowIsSeenAndChangedUntilItsProcessEnds) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The handle goes through the pipe as plain bytes, as the same value names the window in both
    // processes.
    const hwnd window = make(WS_VISIBLE | WS_MINIMIZE, u"other");
    (void)!::write(ready[1], &window, sizeof window);
    // Blocks here until the parent has restored the window and brought it forward, so the exit
    // status reports the state after those changes.
    char byte;
    (void)!::read(done[0], &byte, 1);
    // Ends without destroying its window.
    ::_exit(window != nullptr && get_foreground_window() == window && !is_iconic(window) ? 0 : 1);
  }
  hwnd window = nullptr;
  ASSERT_EQ(::read(ready[0], &window, sizeof window), static_cast<ssize_t>(sizeof window));
  const hwnd own = make(WS_VISIBLE, u"own");
  EXPECT_EQ(listed(), (std::vector<hwnd>{own, window}));
  std::uint32_t process = 0;
  get_window_thread_process_id(window, &process);
  EXPECT_EQ(process, static_cast<std::uint32_t>(child));
  EXPECT_TRUE(show_window(window, SW_RESTORE));
  EXPECT_TRUE(set_foreground_window(window));
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // The process must have ended before the list is read again, because that is what takes its
  // window off the desktop and out of the foreground.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process saw its window come forward";
  EXPECT_EQ(listed(), std::vector<hwnd>{own});
  EXPECT_EQ(get_foreground_window(), nullptr);
  EXPECT_FALSE(show_window(window, SW_RESTORE));
  for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  destroy_window(own);
}

}  // namespace
}  // namespace winsys
