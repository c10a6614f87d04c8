#pragma once
// The thin layer over the platform interfaces that the rest of the library shares: window
// classes and windows (for the system run loop), a locked global-memory block, the strict
// UTF-8/UTF-16 conversions, file-time conversions, the pipe for a child's standard streams and
// environment variables. The free functions keep no state and any thread may call them; a
// Window belongs to the thread that created it. Failures throw Exception with the system code.

#include <cstddef>
#include <string>

#include "ostrel/util/Types.h"
#include "winsys/file_time.h"
#include "winsys/global_memory.h"
#include "winsys/message_window.h"

namespace ostrel {
namespace util {

// Code pages and conversion flags. The ANSI code page (CP_ACP) is UTF-8 on this system.
constexpr ui32 CP_ACP = 0;
constexpr ui32 CP_UTF8 = 65001;
// Fail on invalid input instead of replacing it with U+FFFD.
constexpr ui32 MB_ERR_INVALID_CHARS = 0x00000008;
constexpr ui32 WC_ERR_INVALID_CHARS = 0x00000080;

// A registered window class, unregistered by the destructor. Must outlive its windows.
class WindowClass {
 public:
  // 87 for an empty name, a null procedure or a null instance; the system's code when
  // registration fails. menuName may be null.
  WindowClass(const std::string& name, winsys::window_proc procedure, ui32 style,
              winsys::hicon icon, winsys::hcursor cursor, winsys::hbrush background,
              const char* menuName, winsys::hinstance instance);
  virtual ~WindowClass();
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

  const std::string& GetName() const { return name; }
  // The name as registered, in UTF-16.
  const std::u16string& GetWideName() const { return wideName; }
  winsys::hinstance GetInstance() const { return instance; }
  ui16 GetAtom() const { return atom; }

 private:
  std::string name;
  std::u16string wideName;
  winsys::hinstance instance;
  ui16 atom = 0;
};

// The placement of a new window.
struct Rectangle {
  i32 x = 0;
  i32 y = 0;
  i32 width = 0;
  i32 height = 0;
};

// A window created with a caller's class, destroyed by the destructor. Use it from the thread
// that created it: its messages go to that thread.
class Window {
 public:
  // The system's code when creation fails.
  Window(const WindowClass& windowClass, const Rectangle& rectangle, const std::string& name,
         ui32 style, ui32 exStyle, winsys::hwnd parent, winsys::hmenu menu, void* param);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  winsys::hwnd GetHandle() const { return wnd; }

 private:
  winsys::hwnd wnd = nullptr;
  bool owner = false;
};

// A global-memory block held locked: `GetPtr` is its address while held. Frees it on release
// when it owns it. Movable, not copyable; not shared between threads.
class HGLOBALPtr {
 public:
  HGLOBALPtr() = default;
  // Allocates and locks `count` bytes; on failure the object stays empty (test GetHandle).
  HGLOBALPtr(ui32 flags, std::size_t count);
  HGLOBALPtr(HGLOBALPtr&& other) noexcept;
  HGLOBALPtr& operator=(HGLOBALPtr&& other) noexcept;
  ~HGLOBALPtr();

  // Releases what it holds, then holds and locks `handle` (when not null). A failed lock throws
  // the system's code and leaves the handle held with a null pointer.
  void Attach(winsys::hglobal handle, bool owner);
  // Unlocks and hands the handle to the caller, who then owns it; null when empty.
  winsys::hglobal Release();
  void Swap(HGLOBALPtr& other) noexcept;

  winsys::hglobal GetHandle() const { return handle; }
  bool IsOwner() const { return owner; }
  void* GetPtr() const { return ptr; }
  std::size_t GetSize() const { return size; }

 private:
  // Unlocks, frees when owned, and empties the object.
  void Drop() noexcept;

  winsys::hglobal handle = nullptr;
  bool owner = false;
  void* ptr = nullptr;
  std::size_t size = 0;
};

// UTF-8 (CP_UTF8 or CP_ACP) to UTF-16. A length of 0 gives an empty string whatever the
// pointer; a null pointer otherwise throws 87, as do other code pages and flags. Invalid UTF-8
// throws 1113 with MB_ERR_INVALID_CHARS and becomes U+FFFD without it.
std::u16string MultiByteToUTF16(ui32 codePage, const char* text, std::size_t length, ui32 flags);
// UTF-16 (length in code units) to UTF-8, the same way; a lone surrogate throws 1113 with
// WC_ERR_INVALID_CHARS and becomes U+FFFD without it.
std::string UTF16ToUTF8(const char16_t* text, std::size_t length, ui32 flags);

// File time to seconds since 1970 (the fraction of a second dropped), and back.
i64 FILETIMEToi64(const winsys::filetime& fileTime);
winsys::filetime i64ToFILETIME(i64 seconds);

// A pipe for a child's standard stream: handles[0] the reading end, handles[1] the writing end,
// both closed on exec (the child gets its end by duplication onto 0-2). Returns 0, or -1 with
// the reason in the last error and nothing left open.
int CreateOverlappedPipe(int handles[2]);

// The variable's value, or "" when it is not set. 87 for an empty name; 1113 when the name or
// the value is not valid UTF-8.
std::string GetEnvironmentVariableA(const std::string& name);

}  // namespace util
}  // namespace ostrel
