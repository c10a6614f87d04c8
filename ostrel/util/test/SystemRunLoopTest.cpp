/*
 * Exercises a run loop that is driven by the message queue of a hidden window. WindowLoop creates
 * the window on the calling thread and hands it to the loop; Start then runs queued jobs and
 * dispatches posted messages on that same thread until Stop or a WM_CLOSE ends it. Messages that
 * are not the loop's own reach RecordingHandler, or the default procedure when no handler was
 * given. Start blocks, so whatever ends it must be queued beforehand or come from a job or another
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "RunLoopTestUtil.h"
#include "ostrel/util/SystemRunLoop.h"
#include "winsys/message_window.h"

namespace ostrel {
namespace util {
namespace {

using test::Fifo;
using test::JobPtr;
using test::MakeJob;

// What a message handler saw.
struct Seen {
  std::vector<winsys::message> messages;
};

// userData must point to a Seen that outlives the loop, which is why the test declares it before
// the WindowLoop. The result 1234 differs from the default procedure's 0, so a caller can tell who
// answered.
winsys::lresult RecordingHandler(winsys::hwnd window, ui32 message, winsys::wparam wParam,
                                 winsys::lparam lParam, void* userData) {
  static_cast<Seen*>(userData)->messages.push_back({window, message, wParam, lParam});
  return 1234;
}

// A run loop on a new hidden window of the calling thread; window is its handle.
struct WindowLoop {
  explicit WindowLoop(SystemRunLoop::MessageHandler handler = nullptr, void* userData = nullptr) {
    std::unique_ptr<Window> hidden = SystemRunLoop::CreateHiddenWindow();
    // The handle is read before the move below, which leaves hidden empty.
    window = hidden->GetHandle();
    loop = std::make_unique<SystemRunLoop>("system", Fifo(), handler, userData, std::move(hidden));
  }
  winsys::hwnd window = nullptr;
  std::unique_ptr<SystemRunLoop> loop;
};

TEST(SystemRunLoop, HiddenWindowIsOfTheRunLoopsOwnClass) {
  // Two windows are made so that the second creation meets a class that is already registered.
  const std::unique_ptr<Window> first = SystemRunLoop::CreateHiddenWindow();
  const std::unique_ptr<Window> second = SystemRunLoop::CreateHiddenWindow();
  const auto registered =
      winsys::find_class(u"ostrel_util_SystemRunLoop_Window_class", winsys::module_handle());
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->style, winsys::CS_HREDRAW | winsys::CS_VREDRAW);
  EXPECT_EQ(registered->cursor, winsys::arrow_cursor());
  EXPECT_EQ(registered->icon, nullptr);
  // By Windows convention a class background may be a system colour index plus one stored in the
  // brush handle, hence the comparison as an integer.
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(registered->background), winsys::COLOR_WINDOW + 1);
  EXPECT_FALSE(registered->menu_name.has_value());
  const auto created = winsys::find_window(second->GetHandle());
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->class_name, u"ostrel_util_SystemRunLoop_Window_class");
  EXPECT_EQ(created->window_name, u"ostrel_util_SystemRunLoop_Window_name");
  EXPECT_EQ(created->style, winsys::WS_POPUP);
  EXPECT_EQ(created->ex_style, winsys::WS_EX_TOOLWINDOW);
  EXPECT_EQ(created->width, 0);
  EXPECT_EQ(created->parent, nullptr);
  EXPECT_NE(first->GetHandle(), second->GetHandle());

  // The last argument is the window, and a loop cannot be built without one.
  EXPECT_EQ(test::ThrownCode([] { SystemRunLoop("none", Fifo(), nullptr, nullptr, nullptr); }),
            test::INVALID_PARAMETER);
}

TEST(SystemRunLoop, JobsQueuedBeforeStartRunFirstAndAJobCanStopTheLoop) {
  WindowLoop w;
  std::vector<int> ran;
  // The queue grows from [0] to [-1, 0] to [-1, 0, stop]. The stopping job must be there before
  // Start, which would otherwise keep this thread.
  w.loop->EnqJob(MakeJob([&] { ran.push_back(0); }), false, TimeSpec::Infinite);
  w.loop->EnqJobFront(MakeJob([&] { ran.push_back(-1); }), false, TimeSpec::Infinite);
  w.loop->EnqJob(MakeJob([&] { w.loop->Stop(false, false); }), false, TimeSpec::Infinite);
  w.loop->Start();
  EXPECT_EQ(ran, (std::vector<int>{-1, 0}));
  EXPECT_FALSE(w.loop->IsRunning());
}

TEST(SystemRunLoop, JobsFromOtherThreadsRunOnTheWindowsThreadUntilStop) {
  WindowLoop w;
  const std::thread::id windowThread = std::this_thread::get_id();
  std::atomic<int> onWindowThread{0};
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      w.loop->EnqJob(MakeJob([&] {
                       if (std::this_thread::get_id() == windowThread) ++onWindowThread;
                     }),
                     i % 10 == 9, TimeSpec::Infinite);
    }
    // Stop(false, false) leaves pending jobs unrun, so without this wait the count could end below
    // 100.
    w.loop->WaitForIdle(TimeSpec::Infinite);
    w.loop->Stop(false, false);
  });
  w.loop->Start();
  other.join();
  EXPECT_EQ(onWindowThread.load(), 100);
  EXPECT_EQ(w.loop->GetStats().totalJobs, 100u);
}

TEST(SystemRunLoop, CloseFromElsewhereEndsStartWithoutStoppingTheLoop) {
  WindowLoop w;
  // The message is already queued when Start begins, so Start returns without help from another
  // thread. Unlike after Stop, the loop still counts as running.
  ASSERT_TRUE(winsys::post_message(w.window, winsys::WM_CLOSE, 0, 0));
  w.loop->Start();
  EXPECT_TRUE(w.loop->IsRunning());
}

TEST(SystemRunLoop, OtherMessagesGoToTheHandlerOrTheDefaultProcedure) {
  Seen seen;
  WindowLoop handled(RecordingHandler, &seen);
  // Dispatching directly calls the window procedure before Start, and the handler's result comes
  // straight back.
  EXPECT_EQ(winsys::dispatch_message({handled.window, winsys::WM_USER + 1, 7, 8}), 1234);
  // Posted messages wait for Start to fetch them. WM_CLOSE goes last so that the one before it is
  // handled first.
  ASSERT_TRUE(winsys::post_message(handled.window, winsys::WM_USER + 2, 9, 10));
  ASSERT_TRUE(winsys::post_message(handled.window, winsys::WM_CLOSE, 0, 0));
  handled.loop->Start();
  // Three messages reached the window but two were recorded: WM_CLOSE is kept from the handler.
  ASSERT_EQ(seen.messages.size(), 2u);
  EXPECT_EQ(seen.messages[0].id, winsys::WM_USER + 1);
  EXPECT_EQ(seen.messages[0].w, 7u);
  EXPECT_EQ(seen.messages[0].l, 8);
  EXPECT_EQ(seen.messages[1].id, winsys::WM_USER + 2);
  EXPECT_EQ(seen.messages[1].window, handled.window);

  WindowLoop unhandled;
  EXPECT_EQ(winsys::dispatch_message({unhandled.window, winsys::WM_USER + 1, 7, 8}), 0);
}

TEST(SystemRunLoop, ADestroyedLoopLeavesNoQuitBehindOnItsThread) {
  // A thread of its own, so no earlier test's messages are in its queue.
  std::thread thread([] {
    { WindowLoop destroyed; }
    WindowLoop w;
    // Declared outside the job because it must outlive it. The job assigns it on this thread,
    // inside Start, so it can be joined here once Start returns.
    std::thread helper;
    std::atomic<bool> stopperRan{false};
    // Once Start is under way, another thread sends the job that stops it. A quit left by the
    // destroyed loop would end Start before that job came.
    w.loop->EnqJob(MakeJob([&] {
                     helper = std::thread([&] {
                       w.loop->EnqJob(MakeJob([&] {
                                        stopperRan = true;
                                        w.loop->Stop(false, false);
                                      }),
                                      false, TimeSpec::Infinite);
                     });
                   }),
                   false, TimeSpec::Infinite);
    w.loop->Start();
    helper.join();
    EXPECT_TRUE(stopperRan);
  });
  thread.join();
}

}  // namespace
}  // namespace util
}  // namespace ostrel
