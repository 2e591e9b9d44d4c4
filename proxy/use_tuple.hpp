// The completion token of the bridge's coroutines: an operation's error comes back beside its
// results, as a value to look at, instead of as an exception thrown out of co_await.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace proxy {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace proxy
