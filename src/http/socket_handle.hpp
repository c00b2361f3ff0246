#pragma once
// Sockets that no child process gets. The program starts children (shells,
// `ollama create`, a model server); a child that inherited the dashboard's
// listening socket would keep its port bound after the dashboard ended, and
// one that inherited a client connection would keep it open.

#include <boost/asio/ip/tcp.hpp>

namespace kelvane::http::detail {

// Call right after the socket is opened, accepted or connected. A failure
// leaves the socket as it was; it still works.
void keep_from_children(boost::asio::ip::tcp::socket& socket);
void keep_from_children(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace kelvane::http::detail
