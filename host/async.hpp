#pragma once
// The host's asynchronous vocabulary: every handler and every host operation is a coroutine
// returning awaitable<T>, run on the host's io_context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

using executor = boost::asio::any_io_executor;

}  // namespace host
