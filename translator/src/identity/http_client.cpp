#include "identity/http_client.hpp"

#include <algorithm>  // std::equal
#include <array>      // std::array
#include <cctype>     // std::tolower
#include <chrono>     // std::chrono::milliseconds
#include <tuple>      // std::tuple

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/sys_error.hpp"
#include "base/version.hpp"

namespace tessaline::translator::identity {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Pauses before the second and the third attempt.
constexpr std::array kRetryPauses = {std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
constexpr std::size_t kMaxHeader = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Error url_error(std::string_view url, std::string_view what) {
  return Error(fmt::format("invalid URL \"{}\": {}", url, what));
}

// The end of one attempt.
struct Attempt {
  FetchStatus status = FetchStatus::Error;
  bool retry = false;  // worth another attempt
  std::string body;
  std::string detail;
};

// A failure that may pass: the connection, not the server's answer.
bool transient(const error_code& ec) {
  if (ec == net::error::operation_aborted) return false;  // cancelled
  const auto& cat = ec.category();
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) return true;
  return ec == net::error::eof || ec == net::error::host_not_found_try_again || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

Attempt failed(const error_code& ec, std::string_view step, SteadyClock::time_point deadline) {
  Attempt a;
  if (ec == beast::error::timeout || SteadyClock::now() >= deadline) {
    a.status = FetchStatus::Timeout;
    a.detail = fmt::format("{}: no answer in time", step);
  } else if (ec == net::error::operation_aborted) {
    a.detail = "cancelled";
  } else if (ec == http::error::body_limit) {
    a.detail = fmt::format("answer larger than {} bytes", kMaxBody);
  } else {
    a.detail = fmt::format("{}: {}", step, error_text(ec));
    a.retry = transient(ec);
  }
  return a;
}

Attempt answered(http::response<http::string_body>&& res) {
  Attempt a;
  unsigned code = res.result_int();
  if (code == 200) {
    a.status = FetchStatus::Ok;
    a.body = std::move(res.body());
    return a;
  }
  std::string_view reason(res.reason().data(), res.reason().size());
  if (reason.empty()) {
    auto obsolete = http::obsolete_reason(res.result());
    reason = std::string_view(obsolete.data(), obsolete.size());
  }
  if (code == 404 || code == 410) {
    a.status = FetchStatus::NotFound;
  } else if (code >= 300 && code < 400) {
    // A document must come from where its DID says.
    a.detail = fmt::format("redirect refused: HTTP {} {}", code, reason);
    return a;
  }
  a.retry = code >= 500 || code == 429;
  a.detail = fmt::format("HTTP {} {}", code, reason);
  return a;
}

template <class Stream>
net::awaitable<Attempt> exchange(Stream& stream, const HttpUrl& u, SteadyClock::time_point deadline) {
  http::request<http::empty_body> req{http::verb::get, u.target.empty() ? "/" : u.target, 11};
  req.set(http::field::host, u.host_header);
  req.set(http::field::user_agent, fmt::format("tessaline-translator/{}", kVersion));
  req.set(http::field::accept, "application/did+ld+json, application/json");
  req.set(http::field::connection, "close");
  if (auto [ec, n] = co_await http::async_write(stream, req, kAwait); ec) co_return failed(ec, "write", deadline);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  // Checked against Content-Length as soon as the header is in, and against
  // the bytes of a chunked or unframed body as they come.
  parser.body_limit(kMaxBody);
  if (auto [ec, n] = co_await http::async_read(stream, buf, parser, kAwait); ec) co_return failed(ec, "read", deadline);
  co_return answered(parser.release());
}

}  // namespace

struct HttpClient::Tls {
  net::ssl::context ctx{net::ssl::context::tls_client};
};

HttpClient::HttpClient(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::make(const std::string& ca_file) {
  auto tls = std::make_unique<Tls>();
  error_code ec;
  tls->ctx.set_default_verify_paths(ec);  // a system without roots may still have the file's
  if (!ca_file.empty()) {
    tls->ctx.load_verify_file(ca_file, ec);
    if (ec) return fail(Error(fmt::format("cannot load the CA file {}: {}", ca_file, ec.message())));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(tls->ctx.native_handle());
  if (store == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0)
    return fail(Error("no root CA certificates found"));
  tls->ctx.set_verify_mode(net::ssl::verify_peer);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(tls)));
}

namespace {

net::awaitable<Attempt> attempt(const HttpUrl& u, net::ssl::context& ctx, SteadyClock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;

  // The lookup has no deadline of its own: it races a timer.
  tcp::resolver resolver(ex);
  net::steady_timer timer(ex, deadline);
  auto [order, rec, endpoints, tec] =
      co_await net::experimental::make_parallel_group(resolver.async_resolve(u.host, u.port, net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] != 0) co_return failed(tec ? tec : error_code(beast::error::timeout), "name lookup", deadline);
  if (rec) co_return failed(rec, "name lookup", deadline);

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(deadline);  // for every step from here on
  if (auto [ec, ep] = co_await tcp_stream.async_connect(endpoints, kAwait); ec)
    co_return failed(ec, "connect", deadline);
  error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  if (!u.tls) co_return co_await exchange(tcp_stream, u, deadline);

  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), ctx);
  SSL* ssl = tls.native_handle();
  error_code aec;
  net::ip::make_address(u.host, aec);
  if (aec) {
    // A name: sent as SNI and checked against the certificate.
    if (SSL_set_tlsext_host_name(ssl, u.host.c_str()) != 1 || SSL_set1_host(ssl, u.host.c_str()) != 1) {
      Attempt a;
      a.detail = "invalid DNS name for TLS";
      co_return a;
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str()) != 1) {
    Attempt a;
    a.detail = "invalid IP address for TLS";
    co_return a;
  }
  if (auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::client, kAwait); ec)
    co_return failed(ec, "TLS handshake", deadline);
  co_return co_await exchange(tls, u, deadline);
}

}  // namespace

net::awaitable<Fetched> HttpClient::get(HttpUrl url, SteadyClock::time_point deadline) const {
  auto ex = co_await net::this_coro::executor;
  Fetched out;
  for (std::size_t i = 0;; ++i) {
    // On a strand: the stream's deadline timer and its operations must not
    // run at once on two threads. A caller on one already (the resolver's
    // flights) awaits the attempt directly: awaiting a spawned coroutine lets
    // a cancellation outlive it, as Asio posts it on to the coroutine's
    // state, which may be gone by then.
    Attempt a;
    if (ex.target<net::strand<net::io_context::executor_type>>() || ex.target<net::strand<net::any_io_executor>>()) {
      a = co_await attempt(url, tls_->ctx, deadline);
    } else {
      a = co_await net::co_spawn(net::make_strand(ex), attempt(url, tls_->ctx, deadline), net::use_awaitable);
    }
    ++out.attempts;
    out.status = a.status;
    out.body = std::move(a.body);
    out.detail = std::move(a.detail);
    if (!a.retry || i == kRetryPauses.size()) break;
    auto resume = SteadyClock::now() + kRetryPauses[i];
    if (resume >= deadline) break;
    net::steady_timer pause(ex, resume);
    if (auto [ec] = co_await pause.async_wait(kAwait); ec) {
      out.detail = "cancelled";
      break;
    }
  }
  co_return out;
}

Result<HttpUrl> parse_http_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail(url_error(url, "expected http:// or https://"));
  std::string_view scheme = url.substr(0, colon);
  HttpUrl u;
  if (iequals(scheme, "https")) {
    u.tls = true;
  } else if (!iequals(scheme, "http")) {
    return fail(url_error(url, "expected http:// or https://"));
  }
  std::string_view rest = url.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail(url_error(url, "a query or fragment"));
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return fail(url_error(url, "user information"));
  std::string_view host, port;
  bool has_port = false;
  bool bracketed = authority.starts_with('[');
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(url_error(url, "invalid IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(url_error(url, "invalid IPv6 address"));
      has_port = true;
      port = after.substr(1);
    }
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    has_port = pc != std::string_view::npos;
    if (has_port) port = authority.substr(pc + 1);
  }
  if (host.empty()) return fail(url_error(url, "no host"));
  if (has_port) {
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)
      return fail(url_error(url, "invalid port"));
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = bracketed ? fmt::format("[{}]", host) : std::string(host);
  if (!port.empty()) u.host_header += fmt::format(":{}", port);
  u.target = std::string(path);
  return u;
}

}  // namespace tessaline::translator::identity
