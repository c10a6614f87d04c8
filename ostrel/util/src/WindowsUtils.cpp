#include "ostrel/util/WindowsUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ostrel/util/Exception.h"

namespace ostrel {
namespace util {
namespace {

constexpr char16_t replacementCharacter = 0xFFFD;

// One step of UTF-8 decoding at the start of text (n > 0 bytes): the bytes taken and, when
// valid, the code point. An invalid sequence takes its longest valid-looking beginning (at
// least one byte), so that it becomes one U+FFFD as the Unicode standard recommends.
struct Decoded {
  std::size_t length;
  bool valid;
  char32_t codePoint;
};

Decoded DecodeUTF8(const unsigned char* text, std::size_t n) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return {1, true, lead};
  std::size_t continuations;
  char32_t codePoint;
  // The range of the first continuation byte rules out overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (i >= n || text[i] < low || text[i] > high) return {i, false, 0};
    codePoint = (codePoint << 6) | (text[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true, codePoint};
}

void AppendUTF16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
  } else {
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  }
}

void AppendUTF8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The checks both conversions make before converting: true when there is text to convert.
bool CheckConversion(const void* text, std::size_t length, ui32 flags, ui32 strictFlag) {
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
  if (atom == 0) OSTREL_UTIL_THROW_ERROR_CODE(OSTREL_UTIL_OS_ERROR_CODE);
}

WindowClass::~WindowClass() { winsys::unregister_class(wideName.c_str(), instance); }

Window::Window(const WindowClass& windowClass, const Rectangle& rectangle, const std::string& name,
               ui32 style, ui32 exStyle, winsys::hwnd parent, winsys::hmenu menu, void* param) {
  const std::u16string wideName =
      MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  const std::string& className = windowClass.GetName();
  const std::u16string wideClassName =
      MultiByteToUTF16(CP_UTF8, className.data(), className.size(), MB_ERR_INVALID_CHARS);
  wnd = winsys::create_window(exStyle, wideClassName.c_str(), wideName.c_str(), style,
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
    HGLOBALPtr previous(std::move(*this));
    Swap(other);
  }
  return *this;
}

HGLOBALPtr::~HGLOBALPtr() { Drop(); }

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
  if (codePage != CP_UTF8 && codePage != CP_ACP) {
    OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  result.reserve(length);
  for (std::size_t i = 0; i < length;) {
    const Decoded decoded = DecodeUTF8(bytes + i, length - i);
    if (decoded.valid) {
      AppendUTF16(result, decoded.codePoint);
    } else if (flags & MB_ERR_INVALID_CHARS) {
      OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NO_UNICODE_TRANSLATION);
    } else {
      result += replacementCharacter;
    }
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
      AppendUTF8(result, 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      AppendUTF8(result, unit);
    } else if (flags & WC_ERR_INVALID_CHARS) {
      OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_NO_UNICODE_TRANSLATION);
    } else {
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
  return static_cast<i64>(ticks / ticksPerSecond) - secondsFrom1601To1970;
}

winsys::filetime i64ToFILETIME(i64 seconds) {
  // Unsigned, so that times outside the file-time range wrap instead of overflowing.
  const ui64 ticks = static_cast<ui64>(seconds) * ticksPerSecond +
                     static_cast<ui64>(secondsFrom1601To1970) * ticksPerSecond;
  return {static_cast<ui32>(ticks), static_cast<ui32>(ticks >> 32)};
}

int CreateOverlappedPipe(int handles[2]) {
  // An anonymous pipe: no name another process could open first. Both ends are closed on exec
  // so that concurrent spawns never pass each other's ends on.
  return pipe2(handles, O_CLOEXEC) == 0 ? 0 : -1;
}

std::string GetEnvironmentVariableA(const std::string& name) {
  if (name.empty()) OSTREL_UTIL_THROW_ERROR_CODE(winsys::ERROR_INVALID_PARAMETER);
  MultiByteToUTF16(CP_UTF8, name.data(), name.size(), MB_ERR_INVALID_CHARS);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::string();  // not set: ERROR_ENVVAR_NOT_FOUND
  // The value must be text, as the system's wide environment is.
  const std::size_t length = std::strlen(value);
  MultiByteToUTF16(CP_UTF8, value, length, MB_ERR_INVALID_CHARS);
  return std::string(value, length);
}

}  // namespace util
}  // namespace ostrel
