// The process's one networking thread: a Boost.Asio io_context run on a thread of its own,
// started on first use and kept for the life of the process. Every socket of the platform layer
// does its I/O here; results move to dispatch queues. Private to platform/src.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace platform::net {

// The context that every socket is created on. Its thread runs until the process exits.
boost::asio::io_context& ioContext();

// Runs `handler` on the networking thread.
template <typename Handler>
void post(Handler&& handler) {
  boost::asio::post(ioContext(), std::forward<Handler>(handler));
}

// Runs `handler` on the networking thread: at once when called there (a queue that the thread
// runs itself), else later like `post`.
template <typename Handler>
void dispatch(Handler&& handler) {
  boost::asio::dispatch(ioContext(), std::forward<Handler>(handler));
}

}  // namespace platform::net
