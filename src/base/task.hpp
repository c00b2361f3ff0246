#pragma once
// The coroutine type of every asynchronous step. Kept to the one light Asio
// header so that feature code does not pull in the whole of Asio.

#include <boost/asio/awaitable.hpp>

namespace kelvane {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace kelvane
