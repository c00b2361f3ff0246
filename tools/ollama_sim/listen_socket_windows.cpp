// Windows side of the listening socket's options.
#include <winsock2.h>

#include "listen_socket.hpp"

namespace sim {

void set_listen_socket_options(std::intptr_t socket) {
  // On Windows SO_REUSEADDR would let a second socket take over a bound port;
  // SO_EXCLUSIVEADDRUSE keeps it ours alone.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

}  // namespace sim
