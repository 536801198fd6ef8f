#include "identity/http_client.hpp"

#include <algorithm>  // std::equal, std::max
#include <array>      // std::array
#include <cctype>     // std::tolower
#include <chrono>     // std::chrono::milliseconds, std::chrono::sys_days
#include <mutex>      // std::mutex, std::lock_guard
#include <optional>   // std::optional
#include <tuple>      // std::tuple
#include <utility>    // std::pair
#include <vector>     // std::vector

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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
#include "base/text.hpp"
#include "base/version.hpp"
#include "identity/addresses.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace tessaline::translator::identity {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first element of a tuple instead of as an exception, so that each step
// can test its own code and name itself in the message.
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Pauses before the second and the third attempt.
constexpr std::array kRetryPauses = {std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
// In bytes. A longer header fails the read with a parser error, which transient() does not count
// as worth another attempt.
constexpr std::size_t kMaxHeader = 16 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first, as std::equal reads as many characters of b as a has. The casts
  // matter because std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Error url_error(std::string_view url, std::string_view what) {
  return Error(fmt::format("invalid URL \"{}\": {}", url, what));
}

// The end of one attempt.
struct Attempt {
  // Error by default, so an attempt that ends early needs to fill in only its detail.
  FetchStatus status = FetchStatus::Error;
  bool retry = false;  // worth another attempt
  std::string body;
  std::string detail;
  // Set only from a 429 or 503 answer whose Retry-After could be parsed.
  std::optional<SteadyClock::duration> retry_after;
};

// An attempt that ends before a request, for the reason given.
Attempt ended(std::string detail) {
  Attempt a;
  a.detail = std::move(detail);
  return a;
}

// A WARN for a refused address at most once a minute, the next one saying
// how many went unlogged meanwhile: a relay can name hosts without end.
class RefusalLog {
 public:
  // With refusals at 0, 10, 20 and 70 seconds, the first is logged with a count of 0, the next two
  // are only counted, and the last is logged with a count of 2.
  void refused(std::string_view host, const net::ip::address& address, AddressRange range) {
    std::uint64_t unlogged = 0;
    auto now = SteadyClock::now();
    {
      std::lock_guard lock(mu_);
      if (last_ && now - *last_ < std::chrono::minutes(1)) {
        ++unlogged_;
        return;
      }
      // Moves only when a line is logged. Were it moved at each refusal, a steady stream of them
      // would keep the log silent for good.
      last_ = now;
      unlogged = unlogged_;
      unlogged_ = 0;
    }
    // Logged after the lock is released, so that other refusals do not wait for the log.
    TESSALINE_LOG(log::Level::Warn, log::kTargetIdentity,
                  "did:web host refused: its address is not public (allow_private_addresses is off)",
                  {log::str("host", host), log::display("address", address.to_string()),
                   log::display("range", to_string(range)), log::unum("unlogged_since", unlogged)});
  }

 private:
  std::mutex mu_;
  std::optional<SteadyClock::time_point> last_;
  std::uint64_t unlogged_ = 0;
};

// A failure that may pass: the connection, not the server's answer.
bool transient(const error_code& ec) {
  // Must come before the category test: this code belongs to the system category and would
  // otherwise count as passing.
  if (ec == net::error::operation_aborted) return false;  // cancelled
  const auto& cat = ec.category();
  // Errors of the operating system, such as a refused or reset connection. The codes listed after
  // this have categories of their own. A certificate that fails verification matches neither, so
  // it is not tried again.
  if (cat == boost::system::system_category() || cat == boost::system::generic_category()) return true;
  return ec == net::error::eof || ec == net::error::host_not_found_try_again || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

// Turns an error code into the end of an attempt. The deadline is tested first, so any error seen
// at or after it is a timeout, whatever its code, even a cancellation. Only the last branch can
// ask for another attempt.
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

// Only 200 yields a body. Another success code such as 204 ends as an error with the detail "HTTP
// 204 No Content", and is not tried again.
Attempt answered(http::response<http::string_body>&& res) {
  Attempt a;
  unsigned code = res.result_int();
  // Both codes also set retry below, so get() weighs the wait found here against its own pause.
  if (code == 429 || code == 503) {
    auto field = res[http::field::retry_after];
    if (auto wait = parse_retry_after(std::string_view(field.data(), field.size()), std::chrono::system_clock::now()))
      a.retry_after = *wait;
  }
  if (code == 200) {
    a.status = FetchStatus::Ok;
    a.body = std::move(res.body());
    return a;
  }
  std::string_view reason(res.reason().data(), res.reason().size());
  // A server may leave the reason phrase out; the standard phrase for the code then fills the
  // message.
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
  // 404 and 410 come through here too: they keep their NotFound status, get a detail and are not
  // retried. 500 and above, and 429, are.
  a.retry = code >= 500 || code == 429;
  a.detail = fmt::format("HTTP {} {}", code, reason);
  return a;
}

// One request and its answer, on a stream already connected: the plain TCP stream or the TLS one
// around it. The deadline is passed only to classify failures; the stream itself enforces it.
template <class Stream>
net::awaitable<Attempt> exchange(Stream& stream, const HttpUrl& u, SteadyClock::time_point deadline) {
  // A URL without a path has an empty target, but the request line needs at least "/". The 11
  // means HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, u.target.empty() ? "/" : u.target, 11};
  req.set(http::field::host, u.host_header);
  req.set(http::field::user_agent, fmt::format("tessaline-translator/{}", kVersion));
  req.set(http::field::accept, "application/did+ld+json, application/json");
  // The connection serves this one request and is dropped with the stream when the attempt ends.
  req.set(http::field::connection, "close");
  if (auto [ec, n] = co_await http::async_write(stream, req, kAwait); ec) co_return failed(ec, "write", deadline);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeader);
  // Checked against Content-Length as soon as the header is in, and against
  // the bytes of a chunked or unframed body as they come.
  parser.body_limit(kMaxBody);
  // The limits above have to be set before this read, which fills header and body in one go. Going
  // over the body limit comes back as an error code that failed() words as a size.
  if (auto [ec, n] = co_await http::async_read(stream, buf, parser, kAwait); ec) co_return failed(ec, "read", deadline);
  co_return answered(parser.release());
}

}  // namespace

namespace {

// What every attempt of a client shares.
struct Shared {
  Shared(bool allow, LookupFunction lookup) : allow_private(allow), lookups(std::move(lookup)) {}
  // Set up by make() before the client is handed out; the attempts then only create their TLS
  // streams from it.
  net::ssl::context ctx{net::ssl::context::tls_client};
  const bool allow_private;
  NameLookups lookups;
  RefusalLog refusals;
};

}  // namespace

struct HttpClient::Impl : Shared {
  using Shared::Shared;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr must be able to delete it.
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::make(const IdentitySettings& settings, LookupFunction lookup) {
  auto impl = std::make_unique<Impl>(settings.allow_private_addresses, std::move(lookup));
  const std::string& ca_file = settings.tls_ca_file;
  error_code ec;
  impl->ctx.set_default_verify_paths(ec);  // a system without roots may still have the file's
  if (!ca_file.empty()) {
    // Adds the file's certificates to the system's roots; it does not replace them.
    impl->ctx.load_verify_file(ca_file, ec);
    if (ec) return fail(Error(fmt::format("cannot load the CA file {}: {}", ca_file, ec.message())));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(impl->ctx.native_handle());
  // With nothing loaded from either source the client is not created, so the problem shows at
  // start and not at the first handshake.
  if (store == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) == 0)
    return fail(Error("no root CA certificates found"));
  // Without this a client handshake would succeed with any certificate. The host to check it
  // against is set for each connection in attempt().
  impl->ctx.set_verify_mode(net::ssl::verify_peer);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::size_t HttpClient::lookups_running() const { return impl_->lookups.running(); }

namespace {

// The endpoints of `found` that `u` may connect to. The addresses are
// judged, not the name: a name can point anywhere, and elsewhere the next
// time; these are the very addresses connected to.
Result<std::vector<tcp::endpoint>, Attempt> allowed_endpoints(const HttpUrl& u, const LookupResult& found,
                                                              Shared& impl) {
  // parse_http_url() lets through only digits from 1 to 65535, so for its URLs the conversion
  // cannot throw and the cast loses nothing.
  unsigned short port = static_cast<unsigned short>(std::stoul(u.port));
  std::vector<tcp::endpoint> out;
  std::optional<std::pair<net::ip::address, AddressRange>> first_refused;
  // A host with mixed addresses stays usable: of three addresses with one refused, the other two
  // become endpoints, and nothing is logged or counted.
  for (const auto& a : found.addresses) {
    AddressRange range = u.public_only && !impl.allow_private ? address_range(a) : AddressRange::Public;
    if (range == AddressRange::Public) {
      out.emplace_back(a, port);
    } else if (!first_refused) {
      first_refused.emplace(a, range);
    }
  }
  if (!out.empty()) return out;
  // Reached only when no endpoint is left. It needs `found` to hold at least one address, for then
  // an empty result means that one was refused and first_refused is set.
  auto [address, range] = *first_refused;
  metrics::identity_refused().inc(metrics::label(metrics::IdentityRefusal::Address));
  impl.refusals.refused(u.host, address, range);
  return fail(ended(fmt::format("refused: {} is at {}, a {} address (allow_private_addresses is off)", u.host,
                                  address.to_string(), to_string(range))));
}

// One try from name lookup to answer. It holds references to the URL and the shared state across
// its suspensions, so both must outlive it; get() keeps the URL in its own frame.
net::awaitable<Attempt> attempt(const HttpUrl& u, Shared& impl, SteadyClock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;

  LookupResult found = co_await impl.lookups.lookup(u.host, u.public_only, deadline);
  switch (found.status) {
    case LookupStatus::Ok: break;
    // A lookup that timed out or was cancelled is given the matching error code, so that failed()
    // reports it just as it does for the later steps.
    case LookupStatus::Timeout: co_return failed(beast::error::timeout, "name lookup", deadline);
    case LookupStatus::Cancelled: co_return failed(net::error::operation_aborted, "name lookup", deadline);
    case LookupStatus::Busy:
      metrics::identity_refused().inc(metrics::label(metrics::IdentityRefusal::NameLookups));
      co_return ended(fmt::format("name lookup: {} lookups of did:web hosts are running", NameLookups::kMaxLimited));
    case LookupStatus::Failed:
    case LookupStatus::TryAgain: {
      Attempt a = ended(fmt::format("name lookup: {}", found.error));
      // Only a lookup that failed for the moment is worth repeating; a definite failure ends the
      // fetch.
      a.retry = found.status == LookupStatus::TryAgain;
      co_return a;
    }
  }
  auto endpoints = allowed_endpoints(u, found, impl);
  if (!endpoints) co_return std::move(endpoints.error());

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(deadline);  // for every step from here on
  // Given several endpoints, this tries them in order until one connects. The deadline covers them
  // all together, not each one.
  if (auto [ec, ep] = co_await tcp_stream.async_connect(*endpoints, kAwait); ec)
    co_return failed(ec, "connect", deadline);
  // Sending without delay is only a gain in speed, so a failure to set it does not end the
  // attempt.
  error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  if (!u.tls) co_return co_await exchange(tcp_stream, u, deadline);

  // Takes over the connection together with its deadline; tcp_stream must not be used after this.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), impl.ctx);
  SSL* ssl = tls.native_handle();
  error_code aec;
  // Only asks whether the host is an address literal; the parsed value is dropped. An error means
  // a name. An address gets no SNI, which carries names only, and is checked against the
  // certificate's IP entries instead.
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
  // The certificate's chain and its host are both verified during the handshake, so the expected
  // name or address must be set before it.
  if (auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::client, kAwait); ec)
    co_return failed(ec, "TLS handshake", deadline);
  co_return co_await exchange(tls, u, deadline);
}

}  // namespace

// Makes up to three attempts, each overwriting the result of the one before, so the caller sees
// the last. The URL is taken by value because the coroutine may run on after the caller's own
// string is gone.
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
    // Only these two strand types are recognised; a caller on any other executor gets a new strand
    // for each attempt.
    if (ex.target<net::strand<net::io_context::executor_type>>() || ex.target<net::strand<net::any_io_executor>>()) {
      a = co_await attempt(url, *impl_, deadline);
    } else {
      a = co_await net::co_spawn(net::make_strand(ex), attempt(url, *impl_, deadline), net::use_awaitable);
    }
    ++out.attempts;
    out.status = a.status;
    out.body = std::move(a.body);
    out.detail = std::move(a.detail);
    out.retry_after = a.retry_after;
    // i counts from 0: after the first attempt the pause is 100 ms, after the second 400 ms, and
    // at i == 2 no pause is left, so the third attempt is the last.
    if (!a.retry || i == kRetryPauses.size()) break;
    auto now = SteadyClock::now();
    // The longer of the two waits wins. After the first attempt, a Retry-After of 2 seconds waits
    // 2 seconds, while one of 0 still waits 100 ms.
    auto resume = now + std::max<SteadyClock::duration>(kRetryPauses[i], a.retry_after.value_or(kRetryPauses[i]));
    // Gives back the last failure at once instead of sleeping until the deadline, with the
    // server's wait in retry_after for the caller. The metric counts only the cases where the
    // usual pause would still have fitted.
    if (resume >= deadline) {
      // Asked to wait past the deadline: not asked again now.
      if (a.retry_after && now + kRetryPauses[i] < deadline)
        metrics::identity_refused().inc(metrics::label(metrics::IdentityRefusal::RetryAfter));
      break;
    }
    net::steady_timer pause(ex, resume);
    // A cancelled pause keeps the status of the last attempt and replaces only its detail.
    if (auto [ec] = co_await pause.async_wait(kAwait); ec) {
      out.detail = "cancelled";
      break;
    }
  }
  co_return out;
}

namespace {

// Digits only, at most 9 (no overflow), or nothing.
std::optional<int> number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The month as 1 to 12. The comparison is exact, so "nov" is not a month.
std::optional<unsigned> month_of(std::string_view s) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == s) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// An HTTP date as the time it names. The day's name is not checked.
//   Sun, 06 Nov 1994 08:49:37 GMT    (the one servers send)
//   Sunday, 06-Nov-94 08:49:37 GMT   (obsolete)
//   Sun Nov  6 08:49:37 1994         (obsolete, C's asctime)
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view s) {
  // These stay empty until a form fills them, so the one test after the branches also catches a
  // form that matched only in part.
  std::optional<int> day, year, hour, minute, second;
  std::optional<unsigned> month;
  // Fills the three time fields from "08:49:37", or leaves them empty when the shape is wrong.
  auto clock = [&](std::string_view t) {
    if (t.size() != 8 || t[2] != ':' || t[5] != ':') return;
    hour = number(t.substr(0, 2));
    minute = number(t.substr(3, 2));
    second = number(t.substr(6, 2));
  };
  // The first two forms have a comma after the day's name and asctime's has none, which is enough
  // to tell them apart.
  if (auto comma = s.find(", "); comma != std::string_view::npos) {
    std::string_view d = s.substr(comma + 2);
    // The length is tested first, which keeps the indexing after it in range. Here d is "06 Nov
    // 1994 08:49:37 GMT": 24 characters, with the time at 12 and the zone at 20.
    if (d.size() == 24 && d[2] == ' ' && d[6] == ' ' && d[11] == ' ' && d.substr(20) == " GMT") {
      day = number(d.substr(0, 2));
      month = month_of(d.substr(3, 3));
      year = number(d.substr(7, 4));
      clock(d.substr(12, 8));
    } else if (d.size() == 22 && d[2] == '-' && d[6] == '-' && d[9] == ' ' && d.substr(18) == " GMT") {
      day = number(d.substr(0, 2));
      month = month_of(d.substr(3, 3));
      // Two digits are split at 70: 94 becomes 1994 and 25 becomes 2025.
      if (auto yy = number(d.substr(7, 2))) year = *yy + (*yy < 70 ? 2000 : 1900);
      clock(d.substr(10, 8));
    }
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    month = month_of(s.substr(4, 3));
    // asctime pads a one-digit day with a space, as in "Nov  6", and number() refuses a space, so
    // only the digit is passed.
    day = number(s[8] == ' ' ? s.substr(9, 1) : s.substr(8, 2));
    clock(s.substr(11, 8));
    year = number(s.substr(20, 4));
  }
  // A second of 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!day || !month || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days that the month does not have. Without this, 30 February would turn into a day in
  // March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace

// Reads both forms of the header, a number of seconds or an HTTP date, and cuts the wait at
// kMaxRetryAfter. Anything else, an empty value or "-5" included, gives nothing, and get() then
// keeps to its own pause.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto secs = number(value);  // more than 9 digits: longer than the cut anyway
    return std::min(secs ? std::chrono::seconds(*secs) : kMaxRetryAfter, kMaxRetryAfter);
  }
  auto when = http_date(value);
  if (!when) return std::nullopt;
  // A date already past means no wait, not a negative one.
  if (*when <= now) return std::chrono::seconds(0);
  // Rounded up so that the wait never ends before the time named: 1.2 seconds become 2.
  return std::min(std::chrono::ceil<std::chrono::seconds>(*when - now), kMaxRetryAfter);
}

// Returns true only when it has warned. It blocks its caller while the name is looked up, with a
// deadline of two seconds. A URL that does not parse gives false and is not reported here.
bool warn_if_plain_http(const std::string& plc_url, const LookupFunction& lookup) {
  auto u = parse_http_url(plc_url);
  if (!u || u->tls) return false;
  // On a context of its own: this runs once, at start, before the runtime.
  net::io_context io;
  NameLookups lookups(lookup);
  // This only queues the lookup. It proceeds inside io.run(), on this thread, so the future must
  // not be waited for before run() has returned.
  auto found = net::co_spawn(io, lookups.lookup(u->host, false, SteadyClock::now() + std::chrono::seconds(2)),
                             net::use_future);
  io.run();
  LookupResult r = found.get();
  if (r.status != LookupStatus::Ok) return false;  // it will fail, and say so, at its first use
  auto is_public = [](const net::ip::address& a) { return address_range(a) == AddressRange::Public; };
  // One public address among several is enough for the warning, and the first one found is named
  // in it.
  auto it = std::find_if(r.addresses.begin(), r.addresses.end(), is_public);
  if (it == r.addresses.end()) return false;
  TESSALINE_LOG(log::Level::Warn, log::kTargetIdentity,
                "plc_url is plain http:// to a public address: the documents, and the keys in them, can be read "
                "and changed on the way; use https://",
                {log::str("url", redact_url(plc_url)), log::display("address", it->to_string())});
  return true;
}

// Splits an absolute URL into the parts a request needs, refusing what a document's address should
// not have: a query, a fragment or user information. The target stays empty when there is no path,
// and exchange() then asks for "/".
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
  // Without a slash this is all of the rest, since substr accepts npos as a length.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return fail(url_error(url, "user information"));
  std::string_view host, port;
  bool has_port = false;
  bool bracketed = authority.starts_with('[');
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(url_error(url, "invalid IPv6 address"));
    // The brackets are taken off, as the lookup and the certificate check need the bare address;
    // host_header gets them back below.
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
    // The limit of five digits keeps std::stoul from overflowing. A colon with nothing after it is
    // refused too, and does not mean the default port.
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)
      return fail(url_error(url, "invalid port"));
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = bracketed ? fmt::format("[{}]", host) : std::string(host);
  // The Host header names a port only when the URL did, even if it is the default one: "host:443"
  // over https keeps its ":443".
  if (!port.empty()) u.host_header += fmt::format(":{}", port);
  u.target = std::string(path);
  return u;
}

}  // namespace tessaline::translator::identity
