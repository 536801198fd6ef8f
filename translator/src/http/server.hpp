// The metrics listener: /metrics in the Prometheus text format, /health from
// the checks the components give, and the components' own pages.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstddef>      // std::size_t
#include <memory>       // std::shared_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/task_group.hpp"
#include "bus/endpoints.hpp"
#include "tessaline/result.hpp"

namespace tessaline::translator {

// What one client may hold. The server listens on TCP, so a slow or broken
// client must neither keep a connection for ever nor grow memory.
struct HttpLimits {
  std::size_t header_bytes = 8 * 1024;
  std::size_t body_bytes = 64 * 1024;
  // For a whole request to arrive (idle keep-alive included), and for an
  // answer to be taken.
  std::chrono::milliseconds timeout{30'000};
};

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: no content-type header
  std::string allow;         // empty: no allow header
  std::string body;
};

// One request: method and target in, answer out. HEAD is answered as GET;
// the server leaves the body out.
HttpAnswer route(std::string_view method, std::string_view target, const Endpoints& endpoints);
HttpAnswer metrics_handler();
// 200 "ok", or 503 with the first failing check's reason.
HttpAnswer health_handler(const Endpoints& endpoints);

// Resolves a bind text ("host:port", "[v6]:port", "name:port") into the
// addresses to try, in order.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_bind(std::string bind);

// Binds `acceptor` to the first address of `bind` that can be bound.
boost::asio::awaitable<Result<void>> listen_metrics(boost::asio::ip::tcp::acceptor& acceptor, std::string bind);

// Serves a bound listener until the process stops; each connection starts
// in `connections`.
boost::asio::awaitable<void> serve_metrics(boost::asio::ip::tcp::acceptor acceptor, HttpLimits limits = {},
                                           TaskGroup connections = {},
                                           std::shared_ptr<const Endpoints> endpoints = nullptr);

// The task "metrics": returns only when no address can be bound.
boost::asio::awaitable<Result<void>> run_metrics_server(std::string bind, HttpLimits limits = {},
                                                        TaskGroup connections = {},
                                                        std::shared_ptr<const Endpoints> endpoints = nullptr);

}  // namespace tessaline::translator
