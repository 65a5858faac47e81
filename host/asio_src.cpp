// Asio and Beast are compiled once, here, for the host and every plug-in module (see
// BOOST_ASIO_SEPARATE_COMPILATION in host/CMakeLists.txt): one copy of their error categories and
// per-thread state in the process.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
