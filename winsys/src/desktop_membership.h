#pragma once
// Between the message windows and the desktop (winsys/desktop.h): a visible top-level window
// joins the desktop when it is created, and a window leaves it when destroyed. Private to the
// library; any thread.

#include "winsys/message_window.h"

namespace winsys {

void join_desktop(hwnd window, const created_window& created);
// Nothing to do for a window that never joined.
void leave_desktop(hwnd window);

}  // namespace winsys
