// Child processes here get only descriptors 0 to 2 anyway; close-on-exec
// keeps it so for any child started another way.
#include <fcntl.h>

#include "http/socket_handle.hpp"

namespace kelvane::http::detail {
namespace {

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags != -1) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void keep_from_children(boost::asio::ip::tcp::socket& socket) { close_on_exec(socket.native_handle()); }
void keep_from_children(boost::asio::ip::tcp::acceptor& acceptor) { close_on_exec(acceptor.native_handle()); }

}  // namespace kelvane::http::detail
