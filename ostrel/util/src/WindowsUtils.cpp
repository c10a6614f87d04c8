/*
 * Wraps the window, global-memory, text-encoding, file-time, pipe and environment calls of a
 * Windows-style API in C++ types and functions. The window and memory classes release what they
 * own in their destructors, and an owner flag marks whether a handle is theirs to free. Names
 * given as UTF-8 pass through the strict conversion to UTF-16 before they reach winsys. Failures
 * are thrown as error codes, except that the allocating HGLOBALPtr constructor leaves a null
 * handle and CreateOverlappedPipe returns -1.
 */
#include "ostrel/util/WindowsUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "UTF8.h"
#include "ostrel/util/Exception.h"
#include "winsys/unicode.h"

namespace ostrel {
namespace util {
namespace {

constexpr char16_t replacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The checks both conversions make before converting: true when there is text to convert.
bool CheckConversion(const void* text, std::size_t length, ui32 flags, ui32 strictFlag) {
  // Length is tested first, so a null pointer with length 0 is accepted and the flags are not
  // looked at.
  if (length == 0) return false;
  if (text == nullptr || (flags & ~strictFlag) != 0) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  return true;
}

}  // namespace

WindowClass::WindowClass(const std::string& name_, winsys::window_proc procedure, ui32 style,
                         winsys::hicon icon, winsys::hcursor cursor, winsys::hbrush background,
                         const char* menuName, winsys::hinstance instance_)
    : name(name_), instance(instance_) {
  if (name.empty() || procedure == nullptr || instance == nullptr) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  wideName = MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  std::u16string wideMenuName;
  if (menuName != nullptr) {
    wideMenuName = MultiByteToUTF16(CP_UTF8, menuName, std::strlen(menuName), MB_ERR_INVALID_CHARS);
  }
  // The record holds pointers into the strings, so both must outlive register_class. wideName is a
  // member because the destructor and Window need it later.
  winsys::window_class_ex record;
  record.style = style;
  record.proc = procedure;
  record.instance = instance;
  record.icon = icon;
  record.cursor = cursor;
  record.background = background;
  record.menu_name = menuName != nullptr ? wideMenuName.c_str() : nullptr;
  record.class_name = wideName.c_str();
  atom = winsys::register_class(record);
  // Throwing from the constructor means that ~WindowClass does not run, so a class that was never
  // registered is not unregistered.
  if (atom == 0) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
}

WindowClass::~WindowClass() { winsys::unregister_class(wideName.c_str(), instance); }

Window::Window(const WindowClass& windowClass, const Rectangle& rectangle, const std::string& name,
               ui32 style, ui32 exStyle, winsys::hwnd parent, winsys::hmenu menu, void* param) {
  const std::u16string wideName =
      MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  wnd = winsys::create_window(exStyle, windowClass.GetWideName().c_str(), wideName.c_str(), style,
                              rectangle.x, rectangle.y, rectangle.width, rectangle.height, parent,
                              menu, windowClass.GetInstance(), param);
  owner = wnd != nullptr;
  if (!owner) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
}

Window::~Window() {
  if (owner) winsys::destroy_window(wnd);
}

HGLOBALPtr::HGLOBALPtr(ui32 flags, std::size_t count) : handle(winsys::global_alloc(flags, count)) {
  if (handle != nullptr) {
    owner = true;
    ptr = winsys::global_lock(handle);
    size = count;
  }
}

HGLOBALPtr::HGLOBALPtr(HGLOBALPtr&& other) noexcept { Swap(other); }

HGLOBALPtr& HGLOBALPtr::operator=(HGLOBALPtr&& other) noexcept {
  if (this != &other) {
    // The old handle moves into previous, which drops it at the end of the block, and Swap leaves
    // other empty.
    HGLOBALPtr previous(std::move(*this));
    Swap(other);
  }
  return *this;
}

HGLOBALPtr::~HGLOBALPtr() { Drop(); }

// Unlocks before freeing, and frees only when owner is set. Clearing the fields makes a second
// Drop do nothing.
void HGLOBALPtr::Drop() noexcept {
  if (handle != nullptr) {
    winsys::global_unlock(handle);
    if (owner) winsys::global_free(handle);
  }
  handle = nullptr;
  owner = false;
  ptr = nullptr;
  size = 0;
}

// Drops the current handle first. A null handle_ just leaves the object without memory; owner_
// decides whether a later Drop frees the new one.
void HGLOBALPtr::Attach(winsys::hglobal handle_, bool owner_) {
  Drop();
  handle = handle_;
  owner = owner_;
  if (handle != nullptr) {
    ptr = winsys::global_lock(handle);
    if (ptr == nullptr) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
    size = winsys::global_size(handle);
  }
}

// Hands back the handle unlocked; if it was owned, freeing it now falls to the caller.
winsys::hglobal HGLOBALPtr::Release() {
  const winsys::hglobal released = handle;
  owner = false;  // so that Drop unlocks without freeing
  Drop();
  return released;
}

void HGLOBALPtr::Swap(HGLOBALPtr& other) noexcept {
  std::swap(handle, other.handle);
  std::swap(owner, other.owner);
  std::swap(ptr, other.ptr);
  std::swap(size, other.size);
}

std::u16string MultiByteToUTF16(ui32 codePage, const char* text, std::size_t length, ui32 flags) {
  std::u16string result;
  if (!CheckConversion(text, length, flags, MB_ERR_INVALID_CHARS)) return result;
  // CP_ACP is accepted as another name for UTF-8: both go through the same decoder.
  if (codePage != CP_UTF8 && codePage != CP_ACP) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Enough for the whole result: a UTF-8 sequence does not yield more UTF-16 units than it has
  // bytes (four bytes give two).
  result.reserve(length);
  for (std::size_t i = 0; i < length;) {
    const DecodedUTF8 decoded = DecodeUTF8(bytes + i, length - i);
    if (decoded.valid) {
      winsys::append_utf16(result, decoded.codePoint);
    } else if (flags & MB_ERR_INVALID_CHARS) {
      OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NO_UNICODE_TRANSLATION);
    } else {
      result += replacementCharacter;
    }
    // Invalid input advances too, so one bad step costs one U+FFFD; the loop relies on a length
    // above zero.
    i += decoded.length;
  }
  return result;
}

std::string UTF16ToUTF8(const char16_t* text, std::size_t length, ui32 flags) {
  std::string result;
  if (!CheckConversion(text, length, flags, WC_ERR_INVALID_CHARS)) return result;
  result.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i steps over the low half.
      AppendUTF8(result, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      AppendUTF8(result, unit);
    } else if (flags & WC_ERR_INVALID_CHARS) {
      OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NO_UNICODE_TRANSLATION);
    } else {
      // AppendUTF8 would encode a lone surrogate as it stands, so it is replaced here to keep the
      // output valid UTF-8.
      AppendUTF8(result, replacementCharacter);
    }
  }
  return result;
}

namespace {
constexpr ui64 ticksPerSecond = 10000000;
constexpr i64 secondsFrom1601To1970 = 11644473600;
}  // namespace

i64 FILETIMEToi64(const winsys::filetime& fileTime) {
  const ui64 ticks = (static_cast<ui64>(fileTime.high_date_time) << 32) | fileTime.low_date_time;
  // The unsigned division drops the part below a second; tick 0 gives -11644473600.
  return static_cast<i64>(ticks / ticksPerSecond) - secondsFrom1601To1970;
}

winsys::filetime i64ToFILETIME(i64 seconds) {
  // Unsigned, so that times outside the file-time range wrap instead of overflowing.
  const ui64 ticks = static_cast<ui64>(seconds) * ticksPerSecond +
                     static_cast<ui64>(secondsFrom1601To1970) * ticksPerSecond;
  // Low half first, then high. Second 0 gives 116444736000000000 ticks, which FILETIMEToi64 turns
  // back into 0.
  return {static_cast<ui32>(ticks), static_cast<ui32>(ticks >> 32)};
}

int CreateOverlappedPipe(int handles[2]) {
  // An anonymous pipe: no name another process could open first. Both ends are closed on exec
  // so that concurrent spawns never pass each other's ends on.
  return pipe2(handles, O_CLOEXEC) == 0 ? 0 : -1;
}

std::string GetEnvironmentVariableA(const std::string& name) {
  if (name.empty()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  RequireUTF8(name.data(), name.size());
  const char* value = std::getenv(name.c_str());
  // A variable set to an empty text gives the same result, so callers cannot tell the two cases
  // apart by the returned string.
  if (value == nullptr) return std::string();  // not set: ERROR_ENVVAR_NOT_FOUND
  // The value must be text, as the system's wide environment is.
  const std::size_t length = std::strlen(value);
  RequireUTF8(value, length);
  return std::string(value, length);
}

}  // namespace util
}  // namespace ostrel
