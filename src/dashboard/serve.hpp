#pragma once
// The `serve` command: the local web dashboard on 127.0.0.1.

#include <cstdint>
#include <string>

#include "base/task.hpp"

namespace kelvane::dashboard {

// Binds 127.0.0.1:`port`, prints "[kelvane] dashboard on http://127.0.0.1:{port}"
// with the port actually bound (the one the system chose for port 0), and
// keeps serving for the life of the process. The only way back is a failed
// bind, whose text is "bind 127.0.0.1:{port}: {system message}" with the
// requested port.
// `base_url` is the --ollama value, unchanged.
Task<std::string> serve_dashboard(std::string base_url, std::uint16_t port);

}  // namespace kelvane::dashboard
