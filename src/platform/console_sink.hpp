#pragma once
// What the console needs from the operating system; one implementation per
// platform. Private to this folder.

#include <string_view>

namespace kelvane::platform::detail {

enum class Stream { Output, Error };

// Hands `bytes` (UTF-8) to the stream in full, or drops what the system
// refuses. Called with the console lock held.
void write_stream(Stream stream, std::string_view bytes);

// Ends the process with `status` without running static destructors.
[[noreturn]] void end_process(int status);

}  // namespace kelvane::platform::detail
