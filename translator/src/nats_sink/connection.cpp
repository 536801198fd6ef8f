// The connection to the servers: options, connecting, the client's
// callbacks, and the teardown after the client closed.
#include "nats_sink/internal.hpp"

namespace tessaline::translator {

namespace net = boost::asio;
using namespace nats_detail;

namespace {

// The connection's line, and a warning for a server that cannot take every
// event the service passes.
void log_connected(const std::string& server, std::int64_t max_payload, bool small) {
  TESSALINE_LOG(log::Level::Info, log::kTargetNats, "NATS connected", {log::str("server", server)});
  if (small) {
    TESSALINE_LOG(log::Level::Warn, log::kTargetNats,
                  "NATS server max_payload is below the largest event the service passes: larger events are "
                  "skipped; raise max_payload in the server's configuration",
                  {log::num("max_payload", max_payload), log::unum("largest", kLargestMessage)});
  }
}

}  // namespace

// Replaces the configured password and token wherever they occur in a text bound for the log or an
// error, since the client's own messages may repeat them.
std::string NatsSink::redact(std::string text) const {
  for (const std::string* secret : {&s_.password, &s_.token}) {
    // An empty secret would be found at every position, and the loop below would never end.
    if (secret->empty()) continue;
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
      text.replace(at, secret->size(), "[redacted]");
  }
  return text;
}

// Each URL goes through redact_url by itself, then the joined list through redact, which catches a
// configured secret repeated anywhere in it.
std::string NatsSink::servers_text() const {
  std::vector<std::string> shown;
  for (const auto& u : s_.urls) shown.push_back(redact_url(u));
  return redact(fmt::format("{}", fmt::join(shown, ",")));
}

// Fills opts_ step by step and returns at the first setting that fails, so opts_ may then be only
// partly set; connect() needs a run that succeeded. The client's error text passes through redact
// before it is returned.
Result<void> NatsSink::build_options() {
  auto check = [&](natsStatus st, std::string_view what) -> Result<void> {
    if (st == NATS_OK) return {};
    return fail(Error(redact(fmt::format("NATS {}: {}", what, status_text(st)))));
  };
  // Opens the file and closes it again only to report a missing or forbidden one with its key,
  // path and errno, before the client is given the path.
  auto readable = [](const std::string& path, std::string_view key) -> Result<void> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error(fmt::format("NATS {} {}: {} (os error {})", key, path, std::strerror(errno), errno)));
    ::close(fd);
    return {};
  };
  if (auto r = check(natsOptions_Create(&opts_), "options"); !r) return r;
  std::vector<const char*> servers;
  bool tls = false;
  for (const auto& u : s_.urls) {
    servers.push_back(u.c_str());
    tls = tls || u.starts_with("tls://");
  }
  if (auto r = check(natsOptions_SetServers(opts_, servers.data(), static_cast<int>(servers.size())), "servers"); !r)
    return r;
  natsOptions_SetName(opts_, "tessaline-translator");
  natsOptions_SetTimeout(opts_, 2000);
  // A negative limit means the client never gives up reconnecting for having tried too often.
  natsOptions_SetMaxReconnect(opts_, -1);
  natsOptions_SetReconnectWait(opts_, 250);
  // With a ping every 5 s and 2 allowed unanswered, a silent server counts as lost after about 15
  // s.
  natsOptions_SetPingInterval(opts_, 5000);
  natsOptions_SetMaxPingsOut(opts_, 2);
  // The configured servers are the truth: a server cannot grow the list
  // (nor spin the client on a huge one).
  natsOptions_SetIgnoreDiscoveredServers(opts_, s_.ignore_discovered_servers);
  // The callbacks get a bare pointer to this sink, so it has to outlive the connection that
  // carries these options.
  natsOptions_SetDisconnectedCB(opts_, &NatsCallbacks::disconnected, this);
  natsOptions_SetReconnectedCB(opts_, &NatsCallbacks::reconnected, this);
  natsOptions_SetErrorHandler(opts_, &NatsCallbacks::error, this);
  natsOptions_SetClosedCB(opts_, &NatsCallbacks::closed, this);
  if (!s_.credentials_file.empty()) {
    if (auto r = readable(s_.credentials_file, "credentials_file"); !r) return r;
    if (auto r = check(natsOptions_SetUserCredentialsFromFiles(opts_, s_.credentials_file.c_str(), nullptr),
                       "credentials_file");
        !r)
      return r;
  }
  if (!s_.user.empty())
    if (auto r = check(natsOptions_SetUserInfo(opts_, s_.user.c_str(), s_.password.c_str()), "user"); !r) return r;
  if (!s_.token.empty())
    if (auto r = check(natsOptions_SetToken(opts_, s_.token.c_str()), "token"); !r) return r;
  if (tls || !s_.tls_ca_file.empty())
    if (auto r = check(natsOptions_SetSecure(opts_, true), "TLS"); !r) return r;
  if (!s_.tls_ca_file.empty()) {
    if (auto r = readable(s_.tls_ca_file, "tls_ca_file"); !r) return r;
    if (auto r = check(natsOptions_LoadCATrustedCertificates(opts_, s_.tls_ca_file.c_str()),
                       fmt::format("tls_ca_file {}", s_.tls_ca_file));
        !r)
      return r;
  }
  return {};
}

// Leaves early when the connection already counts as down or the sink is stopping, so one loss
// gives one warning and a deliberate stop gives none. The warning is logged after mu_ is released.
void NatsSink::on_disconnected(natsConnection* nc) {
  {
    std::lock_guard lock(mu_);
    if (!connected_ || stopping_) return;
    connected_ = false;
    set_healthy_locked();
  }
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  TESSALINE_LOG(log::Level::Warn, log::kTargetNats, "NATS disconnected",
                {log::display("err", redact(last && *last ? last : "connection lost"))});
}

void NatsSink::on_reconnected(natsConnection* nc) {
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  const std::int64_t max_payload = natsConnection_GetMaxPayload(nc);
  bool small = false;
  {
    std::lock_guard lock(mu_);
    if (max_payload <= 0) {
      // Every publish would fail: the sink thread makes a new connection.
      closed_ = true;
    } else {
      // Only a changed limit can warn again: reconnecting to a server with the same small
      // max_payload stays quiet. The cast is sound because values of 0 and below went the other
      // way.
      small = max_payload != max_payload_ && static_cast<std::uint64_t>(max_payload) < kLargestMessage;
      max_payload_ = max_payload;
      connected_ = true;
    }
    // What was in flight may never be answered: settled by a resync.
    broken_ = true;
    set_healthy_locked();
  }
  cv_.notify_all();
  log_connected(redact(redact_url(url)), max_payload, small);
}

// Builds the connection, the JetStream context and the subscription for answers, in that order,
// then checks max_payload. A failure after the first step goes through teardown(), which clears
// what was built so that the next attempt starts afresh. True means connected, not yet ready to
// publish: broken_ is set, so a resync comes first.
bool NatsSink::connect() {
  natsStatus st = natsConnection_Connect(&nc_, opts_);
  if (st != NATS_OK) {
    // teardown() takes a null nc_ to mean there is nothing to close.
    nc_ = nullptr;
    std::string err = redact(status_text(st));
    // Once per episode, and again when the reason changes.
    if (err != connect_error_) {
      TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS connection failed, retrying",
                    {log::str("servers", servers_text()), log::display("err", err)});
      connect_error_ = err;
    }
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = kApiWaitMs;
  st = natsConnection_JetStream(&js_, nc_, &jo);
  if (st != NATS_OK) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS JetStream context failed, retrying",
                  {log::display("err", redact(status_text(st)))});
    // Nulled so that teardown() does not destroy a context that was never made.
    js_ = nullptr;
    teardown();
    return false;
  }
  // Answers wait in the client, unbounded: the pending bound limits them.
  std::string prefix;
  // One wildcard subscription takes the answers to all publishes: an inbox of _INBOX.abc gives the
  // prefix "_INBOX.abc." and the subject "_INBOX.abc.*", leaving the last token free to tell
  // publishes apart.
  natsInbox* inbox = nullptr;
  st = natsInbox_Create(&inbox);
  if (st == NATS_OK) {
    prefix = std::string(inbox) + ".";
    natsInbox_Destroy(inbox);
    st = natsConnection_SubscribeSync(&answers_, nc_, (prefix + "*").c_str());
  }
  if (st == NATS_OK) st = natsSubscription_SetPendingLimits(answers_, -1, -1);
  if (st != NATS_OK) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats, "NATS subscription for acknowledgements failed, retrying",
                  {log::display("err", redact(status_text(st)))});
    teardown();
    return false;
  }
  const std::int64_t max_payload = natsConnection_GetMaxPayload(nc_);
  if (max_payload <= 0) {
    TESSALINE_LOG(log::Level::Error, log::kTargetNats,
                  "NATS server announced no max_payload: nothing could be published, retrying",
                  {log::str("servers", servers_text())});
    teardown();
    return false;
  }
  // Forgotten on success, so that a later outage is logged even if its reason is the same.
  connect_error_.clear();
  char url[256] = {0};
  natsConnection_GetConnectedUrl(nc_, url, sizeof url);
  bool small;
  {
    std::lock_guard lock(mu_);
    small = max_payload != max_payload_ && static_cast<std::uint64_t>(max_payload) < kLargestMessage;
    max_payload_ = max_payload;
    reply_prefix_ = std::move(prefix);
    // The status is asked for, not assumed: a loss during the steps above found connected_ false,
    // so on_disconnected() returned without recording it.
    connected_ = natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
    broken_ = true;
  }
  log_connected(redact(redact_url(url)), max_payload, small);
  return true;
}

// Call it without mu_ held: it takes the lock itself, and the closed callback needs it too. The
// connection is closed first and destroyed last, after the subscription and context made from it.
// A second call does nothing, as nc_ is null by then.
void NatsSink::teardown() {
  if (!nc_) return;
  natsConnection_Close(nc_);
  {
    std::unique_lock lock(mu_);
    // Waiting releases mu_, which lets the closed callback set closed_. After kCloseWait the
    // teardown goes on without it.
    cv_.wait_for(lock, kCloseWait, [&] { return closed_; });
    take_back_locked();
    // Written messages are only queued here; free_messages() runs once the lock is released.
    to_free_.insert(to_free_.end(), written_.begin(), written_.end());
    written_.clear();
  }
  free_messages();
  // Answers still waiting name publishes just taken back.
  if (answers_) natsSubscription_Destroy(answers_);
  answers_ = nullptr;
  if (js_) jsCtx_Destroy(js_);
  natsConnection_Destroy(nc_);
  js_ = nullptr;
  nc_ = nullptr;
  std::lock_guard lock(mu_);
  // Reset for the next connection, whose teardown would otherwise not wait for its own closed
  // callback.
  closed_ = false;
  connected_ = false;
  ready_ = false;
  broken_ = true;
  set_healthy_locked();
}

}  // namespace tessaline::translator
