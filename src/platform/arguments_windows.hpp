#pragma once
// How one argument of the wide command line becomes UTF-8. Windows only.

#include <string>
#include <string_view>

namespace kelvane::platform {

// `wide` (UTF-16) in UTF-8. A surrogate without its partner becomes the three
// bytes its own value would take (ED A0 80 to ED BF BF), which are no valid
// UTF-8: the command line's reader then refuses the argument and shows those
// bytes, as it does for any argument that is not text.
std::string argument_utf8(std::wstring_view wide);

}  // namespace kelvane::platform
