#pragma once
// SystemRunLoop: a run loop that joins the message loop of the thread owning its hidden window.
// Each enqueue posts WM_USER to the window, whose procedure runs every job pending then; the
// window's other messages go to an optional handler. Start pumps the thread's messages until the
// quit message, which Stop (or any WM_CLOSE or WM_DESTROY of the window) causes.
// Threading: Start and the destructor belong to the window's thread, the only one that runs jobs
// and handles messages; any thread may enqueue, stop and query.

#include <memory>
#include <string>

#include "ostrel/util/RunLoop.h"
#include "ostrel/util/WindowsUtils.h"

namespace ostrel {
namespace util {

class SystemRunLoop : public RunLoop {
 public:
  // Receives the window's messages that the run loop does not handle itself; runs on the
  // window's thread, once per message.
  using MessageHandler = winsys::lresult (*)(winsys::hwnd window, ui32 message,
                                             winsys::wparam wParam, winsys::lparam lParam,
                                             void* userData);

  // Owns the window from here on. messageHandler may be null. 87 for a null window or policy.
  SystemRunLoop(const std::string& name, RefCounted::SharedPtr<JobExecutionPolicy> policy,
                MessageHandler messageHandler_, void* userData_, std::unique_ptr<Window> window_);
  // Destroys the window, then drops the state.
  ~SystemRunLoop() override;

  // A hidden window of the run loop's own class (registered once per process), owned by the
  // calling thread.
  static std::unique_ptr<Window> CreateHiddenWindow();

  // Runs the jobs queued before it, then dispatches the thread's messages until the quit message.
  // A failed message read throws the system's code.
  void Start() override;
  // Like ThreadRunLoop::Stop, but ends Start by posting WM_CLOSE to the window.
  void Stop(bool cancelRunningJobs, bool cancelPendingJobs) override;
  // True until Stop (so also before the first Start).
  bool IsRunning() const override;

  using RunLoop::EnqJob;
  using RunLoop::EnqJobFront;
  // RunLoop's enqueue without waiting, one WM_USER posted, then the wait when asked.
  bool EnqJob(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) override;
  bool EnqJobFront(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) override;

 private:
  static winsys::lresult WindowProc(winsys::hwnd window, ui32 message, winsys::wparam wParam,
                                    winsys::lparam lParam);
  // Runs the pending jobs, without waiting for more, while the loop is not stopped.
  void RunPendingJobs();
  // Wakes the window's thread for a job just queued, then waits for it when asked.
  bool PostJob(const RefCounted::SharedPtr<Job>& job, bool wait, const TimeSpec& timeSpec);

  const MessageHandler messageHandler;
  void* const userData;
  std::unique_ptr<Window> window;
};

}  // namespace util
}  // namespace ostrel
