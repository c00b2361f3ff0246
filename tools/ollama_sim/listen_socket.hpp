#pragma once
// Options of the server's listening socket, one implementation per platform
// (listen_socket_posix.cpp, listen_socket_windows.cpp).

#include <cstdint>

namespace sim {

// Set before the bind: the port belongs to this one server, so a second
// `serve` on a taken port fails to bind instead of listening beside the first.
void set_listen_socket_options(std::intptr_t socket);

}  // namespace sim
