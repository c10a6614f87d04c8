// A program with a window on the machine's desktop, for the tests of bringing other instances
// forward. It shows its window minimised, then:
//   window_instance wait      prints "ready" and waits until its window is restored and in the
//                             foreground, then prints "activated" and exits 0 (1 when a minute
//                             passes first);
//   window_instance activate  brings the windows of the program's other instances forward and
//                             exits 0 when its own window was left as it was (2 otherwise).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vexo/util/platform/processes.h"
#include "winsys/desktop.h"

namespace {

winsys::lresult quiet(winsys::hwnd window, std::uint32_t id, winsys::wparam w, winsys::lparam l) {
  return winsys::def_window_proc(window, id, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  winsys::window_class_ex window_class;
  window_class.proc = quiet;
  window_class.instance = winsys::module_handle();
  window_class.class_name = u"window_instance";
  if (winsys::register_class(window_class) == 0) return 3;
  const winsys::hwnd window =
      winsys::create_window(0, u"window_instance", u"instance", winsys::WS_VISIBLE | winsys::WS_MINIMIZE, 0, 0, 100,
                            100, nullptr, nullptr, winsys::module_handle(), nullptr);
  if (window == nullptr) return 3;

  if (std::strcmp(argv[1], "activate") == 0) {
    vexo::util::platform::activate_other_instances();
    return winsys::is_iconic(window) && winsys::get_foreground_window() != window ? 0 : 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (winsys::get_foreground_window() == window && !winsys::is_iconic(window)) {
      std::printf("activated\n");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}
