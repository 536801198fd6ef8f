#include "upstream/connection.hpp"

#include <algorithm>  // std::min
#include <memory>     // std::shared_ptr
#include <optional>   // std::optional
#include <span>       // std::span
#include <vector>     // std::vector

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/sys_error.hpp"
#include "base/task_group.hpp"
#include "log/log.hpp"
#include "upstream/liveness.hpp"
#include "upstream/message_loop.hpp"
#include "upstream/ws_client.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = MessageHandler::Clock;
using Next = MessageHandler::Next;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kReadBuffer = 256 * 1024;
Error session_error(const boost::system::error_code& ec) { return Error(error_text(ec)); }

// The operating system's roots, loaded for every attempt.
Result<void> load_roots(net::ssl::context& ctx) {
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (ec || store == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0)
    return fail(Error("no native root CA certificates found"));
  return {};
}

// Where the handshake stands, for the error when its deadline passes.
enum class Step { Connect, Tls, Upgrade };

// The handshake's deadline: one for the connect, the TLS handshake and the
// upgrade, so that a server that accepts and then says nothing cannot hold
// the session.
struct HandshakeDeadline {
  Clock::duration length;
  Clock::time_point at;

  // A failure at or past the deadline is the deadline's.
  Error error(Error e, Step step) const {
    if (Clock::now() < at) return e;
    std::string_view in = step == Step::Connect ? "TCP connect" : step == Step::Tls ? "TLS handshake" : "WebSocket upgrade";
    return Error(fmt::format("upstream handshake timed out after {} in the {}", duration_text(length), in));
  }
};

template <class Stream>
net::awaitable<Result<void>> upgrade_and_read(Stream& stream, const WsUrl& u, const MakeHandler& make,
                                              const SessionTimeouts& timeouts, const HandshakeDeadline& deadline) {
  auto& tcp = beast::get_lowest_layer(stream);
  ReadBuffer in(kReadBuffer);
  auto status = co_await ws_handshake(stream, u, in);
  co_await stop_point();
  tcp.expires_never();
  if (!status) co_return fail(deadline.error(std::move(status.error()), Step::Upgrade));
  TESSALINE_LOG(log::Level::Info, log::kTargetUpstream, "upstream upgraded", {log::display("status", *status)});
  auto now = Clock::now();
  std::unique_ptr<MessageHandler> handler = make(stream.get_executor(), now);
  Liveness live(stream.get_executor(), timeouts, [&tcp] {
    boost::system::error_code ignored;
    tcp.socket().cancel(ignored);
  });
  live.start(now);
  auto ended = co_await read_loop(stream, in, *handler, live);
  co_await stop_point();
  co_await handler->settle();
  co_await stop_point();
  if (!ended) handler->at_error_end();
  co_return ended;
}

net::awaitable<Result<void>> connection_body(std::string url, MakeHandler make, SessionTimeouts timeouts) {
  auto u = parse_ws_url(url);
  if (!u) co_return fail(std::move(u.error()));
  auto ex = co_await net::this_coro::executor;

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(u->host, u->port, kAwait);
  if (rec) co_return fail(session_error(rec));

  beast::tcp_stream tcp_stream(ex);
  HandshakeDeadline deadline{timeouts.handshake, Clock::now() + timeouts.handshake};
  tcp_stream.expires_at(deadline.at);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, kAwait);
  if (cec) co_return fail(deadline.error(session_error(cec), Step::Connect));
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (!u->tls)
    co_return co_await upgrade_and_read(tcp_stream, *u, make, timeouts, deadline);

  net::ssl::context ctx(net::ssl::context::tls_client);
  if (auto r = load_roots(ctx); !r) co_return r;
  ctx.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), ctx);
  SSL* ssl = tls.native_handle();
  boost::system::error_code aec;
  net::ip::make_address(u->host, aec);
  if (aec) {
    // A name: sent as SNI and checked against the certificate.
    if (SSL_set_tlsext_host_name(ssl, u->host.c_str()) != 1 || SSL_set1_host(ssl, u->host.c_str()) != 1)
      co_return fail(Error("invalid DNS name for TLS"));
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u->host.c_str()) != 1) {
    co_return fail(Error("invalid IP address for TLS"));
  }
  auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, kAwait);
  if (hec) co_return fail(deadline.error(session_error(hec), Step::Tls));
  co_return co_await upgrade_and_read(tls, *u, make, timeouts, deadline);
}


}  // namespace

net::awaitable<Result<void>> run_connection(std::string url, MakeHandler make, SessionTimeouts timeouts) {
  // On a strand: the liveness timer cancels the reads and writes of the
  // connection, which must not run at the same moment on another thread.
  // A task of the service runs on one already; only a caller on a bare
  // executor needs one made. (Awaiting a spawned coroutine would also let a
  // cancellation outlive it: Asio posts it on to the coroutine's state,
  // which may be gone by then.)
  auto ex = co_await net::this_coro::executor;
  if (ex.target<net::strand<net::io_context::executor_type>>() || ex.target<net::strand<net::any_io_executor>>())
    co_return co_await connection_body(std::move(url), std::move(make), timeouts);
  co_return co_await net::co_spawn(net::make_strand(ex), connection_body(std::move(url), std::move(make), timeouts),
                                   net::use_awaitable);
}

}  // namespace tessaline::translator
