#pragma once
// The debugger output channel (OutputDebugStringW). Linux has no system-wide debugger string
// channel, so the text goes where a developer looks for it: the process's own standard error
// stream, never a place that other users can read. Any thread may call; each call writes its
// text whole and flushes the stream.

namespace winsys {

// Writes the zero-terminated UTF-16 text as UTF-8; unpaired surrogates become U+FFFD. A null
// text writes nothing.
void output_debug_string(const char16_t* text);

}  // namespace winsys
