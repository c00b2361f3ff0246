// The one translation unit that compiles Asio, Beast and Boost.URL; every
// other file includes their declarations only.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
