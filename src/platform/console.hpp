#pragma once
// The program's two console streams. Standard output collects in a buffer of
// our own and goes to the system a line at a time, as each newline arrives,
// because the C runtime on Windows does not line-buffer; standard error
// is written at once. Both are safe to call from any thread, and their lines
// keep the order in which they were written. A write the system refuses (a
// closed pipe, a full disk) is dropped: console output has no error path.

#include <string_view>

namespace kelvane::platform {

// Writes UTF-8 text to standard output; complete lines go out at once, a
// trailing partial line waits for its newline (or for exit_process).
void out(std::string_view text);

// Writes UTF-8 text to standard error, unbuffered.
void err(std::string_view text);

// Flushes the pending partial line of standard output, then ends the process
// with `status` at once: no static destructors and no atexit handlers run, so
// runtime threads that are still alive cannot touch torn-down state.
[[noreturn]] void exit_process(int status);

}  // namespace kelvane::platform
