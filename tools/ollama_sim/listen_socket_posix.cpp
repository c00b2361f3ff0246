// POSIX side of the listening socket's options.
#include <sys/socket.h>

#include "listen_socket.hpp"

namespace sim {

void set_listen_socket_options(std::intptr_t socket) {
  // SO_REUSEADDR lets a restarted server bind while connections of the one it
  // replaces linger in TIME_WAIT; it never lets two sockets listen on one port.
  // SO_REUSEPORT would, so it stays off.
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace sim
