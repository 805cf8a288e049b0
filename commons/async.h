// The asynchronous core: every connection is one coroutine on the io_context of the I/O thread
// that accepted it. Nothing that runs on an I/O thread may block.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvalen {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace morvalen
