// The IPC socket: local programs connect to a Unix-domain stream socket and
// receive every event published after they connected, one length-prefixed
// JSON frame each.
#pragma once

#include <string>  // std::string

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "main/event_bus.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// The task "ipc_server": returns only with an error.
boost::asio::awaitable<Result<void>> run_ipc_server(std::string path, EventSender bus);

// Binds and listens at `path` (a leading NUL byte: the abstract namespace),
// after removing a socket file left by an earlier run.
Result<void> listen_ipc(boost::asio::local::stream_protocol::acceptor& acceptor, const std::string& path);

// One subscriber: events from the bus until its client is gone or the bus
// closes. Frames that are ready together go out in one write.
boost::asio::awaitable<void> serve_subscriber(UnixSocket socket, EventReceiver rx);

}  // namespace tessaline::translator
