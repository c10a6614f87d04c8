// The run loop that runs its jobs inside the message loop of a hidden window's thread.

#include "ostrel/util/SystemRunLoop.h"

#include <utility>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {

SystemRunLoop::SystemRunLoop(const std::string& name,
                             RefCounted::SharedPtr<JobExecutionPolicy> policy,
                             MessageHandler messageHandler_, void* userData_,
                             std::unique_ptr<Window> window_)
    : RunLoop(RefCounted::SharedPtr<State>(new State(name, std::move(policy)))),
      messageHandler(messageHandler_),
      userData(userData_),
      window(std::move(window_)) {
  if (!window) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  winsys::set_window_long_ptr(window->GetHandle(), winsys::GWLP_USERDATA,
                              reinterpret_cast<std::intptr_t>(this));
}

SystemRunLoop::~SystemRunLoop() {
  // The window lets go of the run loop first: destroying it sends WM_DESTROY, and a quit posted in
  // answer would stay on the thread and end its next message loop at once.
  winsys::set_window_long_ptr(window->GetHandle(), winsys::GWLP_USERDATA, 0);
  window.reset();
}

std::unique_ptr<Window> SystemRunLoop::CreateHiddenWindow() {
  // Never unregistered: windows of the class may live until the process ends.
  static const WindowClass* const windowClass = new WindowClass(
      "ostrel_util_SystemRunLoop_Window_class", WindowProc, winsys::CS_HREDRAW | winsys::CS_VREDRAW,
      nullptr, winsys::arrow_cursor(), reinterpret_cast<winsys::hbrush>(winsys::COLOR_WINDOW + 1),
      nullptr, winsys::module_handle());
  return std::make_unique<Window>(*windowClass, Rectangle{},
                                  "ostrel_util_SystemRunLoop_Window_name", winsys::WS_POPUP,
                                  winsys::WS_EX_TOOLWINDOW, nullptr, nullptr, nullptr);
}

void SystemRunLoop::Start() {
  state->done.exchange(false);
  RunPendingJobs();
  for (;;) {
    winsys::message message;
    const int result = winsys::get_message(&message);
    if (result == 0) return;
    if (result == -1) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
    winsys::dispatch_message(message);
  }
}

void SystemRunLoop::Stop(bool cancelRunningJobs, bool cancelPendingJobs) {
  state->done.exchange(true);
  state->StopJobs(cancelRunningJobs, cancelPendingJobs,
                  [this] { winsys::post_message(window->GetHandle(), winsys::WM_CLOSE, 0, 0); });
}

bool SystemRunLoop::IsRunning() const { return !state->done.load(); }

bool SystemRunLoop::EnqJob(RefCounted::SharedPtr<Job> job, bool wait, const TimeSpec& timeSpec) {
  RunLoop::EnqJob(job, false, TimeSpec::Infinite);
  return PostJob(job, wait, timeSpec);
}

bool SystemRunLoop::EnqJobFront(RefCounted::SharedPtr<Job> job, bool wait,
                                const TimeSpec& timeSpec) {
  RunLoop::EnqJobFront(job, false, TimeSpec::Infinite);
  return PostJob(job, wait, timeSpec);
}

bool SystemRunLoop::PostJob(const RefCounted::SharedPtr<Job>& job, bool wait,
                            const TimeSpec& timeSpec) {
  winsys::post_message(window->GetHandle(), winsys::WM_USER, 0, 0);
  return wait ? WaitForJob(job, timeSpec) : true;
}

void SystemRunLoop::RunPendingJobs() {
  const RefCounted::SharedPtr<State> runnerState = state;
  while (!runnerState->done.load()) {
    const RefCounted::SharedPtr<Job> job = runnerState->DeqJob(false);
    if (!job) return;
    runnerState->RunJob(*job);
  }
}

winsys::lresult SystemRunLoop::WindowProc(winsys::hwnd window, ui32 message, winsys::wparam wParam,
                                          winsys::lparam lParam) {
  auto* runLoop =
      reinterpret_cast<SystemRunLoop*>(winsys::get_window_long_ptr(window, winsys::GWLP_USERDATA));
  switch (message) {
    case winsys::WM_DESTROY:
    case winsys::WM_CLOSE:
      // A window that no run loop holds any more (one being destroyed) ends no message loop.
      if (runLoop == nullptr) break;
      winsys::post_quit_message(0);
      return 0;
    case winsys::WM_USER:
      if (runLoop != nullptr) runLoop->RunPendingJobs();
      return 0;
    default:
      if (runLoop != nullptr && runLoop->messageHandler != nullptr) {
        return runLoop->messageHandler(window, message, wParam, lParam, runLoop->userData);
      }
      break;
  }
  return winsys::def_window_proc(window, message, wParam, lParam);
}

}  // namespace util
}  // namespace ostrel
