// The reading side of an upgraded connection: frames reassembled into
// messages for the handler, pings and close frames answered, under the
// watchdog's deadlines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tessaline/result.hpp"
#include "upstream/connection.hpp"
#include "upstream/liveness.hpp"
#include "upstream/ws_client.hpp"

namespace tessaline::translator {

// Until the connection ends: success is a clean end. Instantiated for the
// plain and the TLS stream.
template <class Stream>
boost::asio::awaitable<Result<void>> read_loop(Stream& stream, ReadBuffer& in, MessageHandler& handler, Liveness& live);

}  // namespace tessaline::translator
