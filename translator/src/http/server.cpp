/*
 * Serves metrics, health and registered pages over HTTP. run_metrics_server() has listen_metrics()
 * resolve and bind the address, then stays in serve_metrics(), which accepts connections and
 * spawns a serve_connection() for each into the task group. That coroutine reads one request at a
 * time, lets route() choose the answer and to_response() turn it into a Beast message. The
 * connections share one read-only Endpoints object, held by shared pointer, so it outlives the
 * accept loop if they do.
 */
#include "http/server.hpp"

#include <charconv>  // std::from_chars
#include <netdb.h>   // gai_strerror, EAI_*

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "log/log.hpp"
#include "base/sys_error.hpp"
#include "base/task_group.hpp"
#include "metrics/metrics.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// With this token an awaited operation returns its error code as a value instead of throwing, so
// the callers below must test it.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The resolver reports getaddrinfo's failures as its own codes; the text
// shown is the C library's.
std::string lookup_error_text(const boost::system::error_code& ec) {
  int gai = 0;
  if (ec == net::error::host_not_found) gai = EAI_NONAME;
  else if (ec == net::error::host_not_found_try_again) gai = EAI_AGAIN;
  else if (ec == net::error::no_recovery) gai = EAI_FAIL;
  else if (ec == net::error::service_not_found) gai = EAI_SERVICE;
  // Zero means that none of the four codes matched, since the EAI_* values are nonzero; such an
  // error keeps its own text.
  return gai != 0 ? gai_strerror(gai) : error_text(ec);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The whole text must be a number that fits 16 bits: "80x", "+80" and "65536" are refused, while
  // "0" is accepted.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return port;
}

// A literal "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> literal_endpoint(std::string_view bind) {
  // The last colon is the one before the port, even with an IPv6 host: "[::1]:80" gives "[::1]"
  // and "80".
  auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(bind.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = bind.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = net::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, *port);
  }
  auto a = net::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, *port);
}

http::response<http::string_body> to_response(HttpAnswer a, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (!a.allow.empty()) res.set(http::field::allow, a.allow);
  res.keep_alive(keep_alive);
  // Set from the body before it is moved away, so that a HEAD answer states the length GET would
  // have while carrying no body.
  res.content_length(a.body.size());
  if (!head) res.body() = std::move(a.body);
  return res;
}

net::awaitable<void> serve_connection(tcp::socket socket, HttpLimits limits, std::shared_ptr<const Endpoints> endpoints) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection: a read may take in bytes of the next request, which the next
  // turn must find here. The parser is made anew each time, as it handles one message only.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(limits.body_bytes);
    // The limit covers the whole read, including the idle time on a kept-alive connection before
    // its next request starts.
    stream.expires_after(limits.timeout);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kAwait);
    co_await stop_point();
    if (rec) {
      // A malformed or oversized request is answered once, then the
      // connection is closed; a timeout or a vanished client just closes it.
      if (rec.category() == http::make_error_code(http::error::bad_target).category() &&
          rec != http::error::end_of_stream && rec != http::error::partial_message) {
        // The request may not have been parsed far enough to know its version, so HTTP/1.1 (11) is
        // assumed.
        auto res = to_response({400, {}, {}, {}}, 11, false, false);
        stream.expires_after(limits.timeout);
        co_await http::async_write(stream, res, kAwait);
      }
      break;
    }
    const auto& req = parser.get();
    bool head = req.method() == http::verb::head;
    auto res = to_response(route(req.method_string(), req.target(), *endpoints), req.version(), req.keep_alive(), head);
    stream.expires_after(limits.timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
    // The answer's keep-alive follows the request's, so a client that asked to close gets its
    // answer first.
    if (wec || !res.keep_alive()) break;
  }
  // Tells the client that no more will come; an error is ignored, as the peer may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

HttpAnswer metrics_handler() {
  return {200, "text/plain; version=0.0.4", {}, metrics::encode_text(metrics::gather())};
}

HttpAnswer health_handler(const Endpoints& endpoints) {
  // An empty text means healthy; any other text is the reason, sent as the body of the 503.
  if (std::string why = endpoints.failing(); !why.empty()) return {503, std::string(kPlainText), {}, std::move(why)};
  return {200, std::string(kPlainText), {}, "ok"};
}

HttpAnswer route(std::string_view method, std::string_view target, const Endpoints& endpoints) {
  auto q = target.find('?');
  // Without a '?' the position is npos and the path is the whole target; "/a?b=1" gives "/a" and
  // "b=1".
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  const PageHandler* page = nullptr;
  for (const auto& [p, handler] : endpoints.pages)
    if (p == path) page = &handler;
  bool metrics = path == "/metrics";
  // Tested before the method, so an unknown path gets 404 whatever the method, and 405 is kept for
  // paths that exist.
  if (!metrics && !page && path != "/health") return {404, {}, {}, {}};
  if (method != "GET" && method != "HEAD") return {405, {}, "GET,HEAD", {}};
  // Pages come before the built-in paths: one registered as "/health" replaces the health answer.
  if (page) {
    Page p = (*page)(query);
    return {p.status, std::move(p.content_type), {}, std::move(p.body)};
  }
  return metrics ? metrics_handler() : health_handler(endpoints);
}

// Takes its text by value, so that it lives in the coroutine's frame across the lookup. A literal
// address returns before any resolver is made; a host name may yield several endpoints.
net::awaitable<Result<std::vector<tcp::endpoint>>> resolve_bind(std::string bind) {
  if (auto ep = literal_endpoint(bind)) co_return std::vector<tcp::endpoint>{*ep};
  auto colon = bind.rfind(':');
  if (colon == std::string::npos) co_return fail(Error("invalid socket address"));
  auto port = parse_port(std::string_view(bind).substr(colon + 1));
  if (!port) co_return fail(Error("invalid port value"));
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(bind.substr(0, colon), std::to_string(*port),
                                                       tcp::resolver::numeric_service, kAwait);
  if (ec) co_return fail(Error(fmt::format("failed to lookup address information: {}", lookup_error_text(ec))));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

net::awaitable<Result<void>> listen_metrics(tcp::acceptor& acceptor, std::string bind) {
  auto endpoints = co_await resolve_bind(bind);
  if (!endpoints) co_return fail(std::move(endpoints.error()));
  // Without an endpoint the loop below would not run, and the final message would have no error to
  // show.
  if (endpoints->empty()) co_return fail(Error("could not resolve to any address"));

  boost::system::error_code ec;
  for (const auto& ep : *endpoints) {
    // An earlier address may have left the acceptor open after a failed bind or listen, and
    // opening it again would then fail.
    acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the one before it worked, so `ec` keeps this address's first failure.
    // The first address to pass them all is used; if none does, the last one's failure is
    // reported.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) co_return Result<void>();
  }
  co_return fail(Error(fmt::format("metrics address {}: {}", bind, error_text(ec))));
}

net::awaitable<void> serve_metrics(tcp::acceptor acceptor, HttpLimits limits, TaskGroup connections,
                                   std::shared_ptr<const Endpoints> endpoints) {
  // serve_connection() dereferences the pointer without a test, so a null one is replaced here.
  if (!endpoints) endpoints = std::make_shared<const Endpoints>();
  auto ex = acceptor.get_executor();
  net::steady_timer pause(ex);
  bool starved = false;  // in a run of accepts failing for lack of resources
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    co_await stop_point();
    if (!ec) {
      starved = false;
      connections.spawn(ex, "http_connection", serve_connection(std::move(socket), limits, endpoints));
      continue;
    }
    // Failures of one incoming connection concern only that connection.
    if (ec == net::error::connection_refused || ec == net::error::connection_aborted ||
        ec == net::error::connection_reset)
      continue;
    // The acceptor was closed or its accept cancelled: the one way this loop returns normally.
    if (ec == net::error::operation_aborted) co_return;
    // A shortage of descriptors or memory is waited out briefly and logged
    // once per run: they come back as connections end.
    bool shortage = is_resource_shortage(ec);
    // For a shortage, another shortage, a different error and a shortage again, the first, third
    // and fourth are logged: the different error ends the run.
    if (!shortage || !starved) TESSALINE_LOG(log::Level::Error, log::kTargetMain, fmt::format("accept error: {}", error_text(ec)));
    starved = shortage;
    // Without a pause an error that persists would make this loop spin.
    pause.expires_after(shortage ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000));
    co_await pause.async_wait(kAwait);
  }
}

// Has no successful result: it returns either why listening failed or, once the accept loop has
// ended, that the listener was closed.
net::awaitable<Result<void>> run_metrics_server(std::string bind, HttpLimits limits, TaskGroup connections,
                                                std::shared_ptr<const Endpoints> endpoints) {
  tcp::acceptor acceptor(co_await net::this_coro::executor);
  if (auto r = co_await listen_metrics(acceptor, bind); !r) co_return r;
  TESSALINE_LOG(log::Level::Info, log::kTargetMain, "metrics endpoint listening", {log::display("bind", bind)});
  co_await serve_metrics(std::move(acceptor), limits, std::move(connections), std::move(endpoints));
  co_return fail(Error("the metrics listener was closed"));
}

}  // namespace tessaline::translator
