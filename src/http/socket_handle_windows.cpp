// Windows sockets are inheritable handles by default, and every child started
// with handle inheritance on (as ours are, for their pipes) would get them.
#include "http/socket_handle.hpp"

#include <windows.h>

namespace kelvane::http::detail {
namespace {

void not_inheritable(SOCKET s) {
  if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

void keep_from_children(boost::asio::ip::tcp::socket& socket) { not_inheritable(socket.native_handle()); }
void keep_from_children(boost::asio::ip::tcp::acceptor& acceptor) { not_inheritable(acceptor.native_handle()); }

}  // namespace kelvane::http::detail
