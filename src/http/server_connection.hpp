#pragma once
// One accepted connection, served until either side ends it.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/task.hpp"
#include "http/server.hpp"

namespace kelvane::http::detail {

// Never throws; every failure just ends the connection.
Task<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router);

}  // namespace kelvane::http::detail
