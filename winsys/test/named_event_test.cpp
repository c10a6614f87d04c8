/*
 * Checks events that handles, threads and processes share by name: how long a name lives, how the
 * two reset kinds behave, which event a wait reports and what another user may do. Tests create or
 * join events through the open helper, signal through one handle and wait through another, mostly
 * with a timeout of 0 to read the state without blocking. Each test has its own machine root,
 * which keeps its global names apart from those of other tests.
 */
#include "winsys/named_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "scoped_machine_root.h"
#include "test_processes.h"
#include "winsys/errors.h"

namespace {

using winsys::named_event;

// A failed creation is recorded as a test failure here, but the caller still has to check the
// pointer before using it. The event starts out unsignalled.
std::unique_ptr<named_event> open(const std::string& name, bool manual, bool* existed = nullptr,
                                  std::uint32_t mode = 0600) {
  std::uint32_t error = 0;
  bool found = false;
  auto event = named_event::create(name, manual, false, winsys::security_attributes{mode}, error, found);
  EXPECT_EQ(error, winsys::ERROR_SUCCESS) << name;
  if (existed != nullptr) *existed = found;
  return event;
}

TEST(NamedEvent, LivesWhileAnyHandleHoldsItInAnyProcess) {
  winsys_test::scoped_machine_root root;
  bool existed = true;
  auto first = open("Global\\App_shutdown", false, &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  auto second = open("Global\\App_shutdown", false, &existed);
  EXPECT_TRUE(existed);
  // Another process sees it while this one holds it, and its signal arrives here.
  EXPECT_EQ(winsys_test::in_child([] {
              bool found = false;
              auto event = open("Global\\App_shutdown", false, &found);
              return found && event->set() == winsys::ERROR_SUCCESS ? 0 : 1;
            }),
            0);
  EXPECT_EQ(winsys::wait_for_any({first.get()}, 0), winsys::WAIT_OBJECT_0);
  // Automatic reset: the wait took the one signal.
  EXPECT_EQ(winsys::wait_for_any({second.get()}, 0), winsys::WAIT_TIMEOUT);
  // Both handles have to go, since either one alone would keep the name alive.
  first.reset();
  second.reset();
  // With no handle left the name starts afresh; local names are apart from global ones.
  auto again = open("Global\\App_shutdown", false, &existed);
  EXPECT_FALSE(existed);
  auto local = open("Local\\App_shutdown", false, &existed);
  EXPECT_FALSE(existed);
  // A name without a prefix is a local one, so this joins the event still held by the local
  // handle.
  auto plain = open("App_shutdown", false, &existed);
  EXPECT_TRUE(existed);
}

TEST(NamedEvent, WaitTakesTheFirstSignalledInOrderAndHonoursTheResetKind) {
  winsys_test::scoped_machine_root root;
  auto stop = open("", true);
  auto lockdown = open("Global\\Lock", true);
  auto shutdown = open("Global\\Down", false);
  auto activate = open("Local\\Up", false);
  const std::vector<named_event*> events = {stop.get(), lockdown.get(), shutdown.get(), activate.get()};
  activate->set();
  shutdown->set();
  // The lowest signalled index wins, not the event set first: activate was set before shutdown but
  // stands behind it. The wait resets only the event it reports, so activate is left for the next
  // call.
  EXPECT_EQ(winsys::wait_for_any(events, 0), winsys::WAIT_OBJECT_0 + 2);
  EXPECT_EQ(winsys::wait_for_any(events, 0), winsys::WAIT_OBJECT_0 + 3);
  EXPECT_EQ(winsys::wait_for_any(events, 0), winsys::WAIT_TIMEOUT);
  lockdown->set();
  stop->set();
  // Manual reset: stays signalled for every wait until reset.
  EXPECT_EQ(winsys::wait_for_any(events, 0), winsys::WAIT_OBJECT_0);
  EXPECT_EQ(winsys::wait_for_any(events, 0), winsys::WAIT_OBJECT_0);
  stop->reset();
  // The earlier waits reported stop only and left lockdown signalled, so it shows once stop is
  // reset.
  EXPECT_EQ(winsys::wait_for_any(events, 0), winsys::WAIT_OBJECT_0 + 1);
  lockdown->reset();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(winsys::wait_for_any(events, 50), winsys::WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  // A waiter asleep wakes for a set from another thread.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    activate->set();
  });
  EXPECT_EQ(winsys::wait_for_any(events, winsys::INFINITE), winsys::WAIT_OBJECT_0 + 3);
  setter.join();
  // An empty list is an error and not a timeout.
  EXPECT_EQ(winsys::wait_for_any({}, 0), winsys::WAIT_FAILED);
}

TEST(NamedEvent, OtherUsersMayWaitOnGlobalEventsButNeitherSignalNorClaimThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  winsys_test::scoped_machine_root root;
  // The other user must be able to pass through the root folder to reach the events at all.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  // Read permission for others is what lets them wait; with 0600 they cannot even open the event.
  auto shutdown = open("Global\\App_shutdown", false, nullptr, 0644);
  auto own = open("Global\\Private", false, nullptr, 0600);
  ASSERT_TRUE(shutdown && own);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  constexpr uid_t nobody = 65534;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Assertions that fail in a forked child do not reach the parent's results, so each step has
    // an exit code of its own.
    auto run = [&]() -> int {
      // The group changes first, because setgid is no longer permitted once setuid has given up
      // root.
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 10;
      std::uint32_t error = 0;
      bool existed = false;
      auto waiter = named_event::create("Global\\App_shutdown", false, false, {0644}, error, existed);
      if (!waiter || !existed) return 11;
      if (waiter->set() != winsys::ERROR_ACCESS_DENIED) return 12;
      if (named_event::create("Global\\Private", false, false, {0644}, error, existed) ||
          error != winsys::ERROR_ACCESS_DENIED) {
        return 13;
      }
      // Another user may not add a new global name either, while a local one is allowed.
      if (named_event::create("Global\\Squat", false, false, {0644}, error, existed) ||
          error != winsys::ERROR_ACCESS_DENIED) {
        return 14;
      }
      if (!named_event::create("Local\\Mine", false, false, {0600}, error, existed)) return 15;
      if (::write(ready[1], "r", 1) != 1) return 16;
      // The owner's signal ends this wait once.
      if (winsys::wait_for_any({waiter.get()}, 10000) != winsys::WAIT_OBJECT_0) return 17;
      if (winsys::wait_for_any({waiter.get()}, 0) != winsys::WAIT_TIMEOUT) return 18;
      return 0;
    };
    ::_exit(run());
  }
  char byte = 0;
  ::close(ready[1]);
  // The parent's write end is closed by now, so a child that exits early makes this read return 0
  // instead of blocking forever.
  const bool child_ready = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Signalled only after the child has its handle open, so the signal cannot come before there is
  // a waiter to see it.
  if (child_ready) shutdown->set();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nobody else's handle took the signal from this process's own wait.
  EXPECT_EQ(winsys::wait_for_any({shutdown.get()}, 0), winsys::WAIT_OBJECT_0);
}

}  // namespace
