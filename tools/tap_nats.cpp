#include "tap_nats.hpp"

#include <atomic>       // std::atomic
#include <chrono>       // std::chrono::steady_clock
#include <csignal>      // std::signal
#include <string_view>  // std::string_view
#include <unistd.h>     // write
#include <vector>       // std::vector

#include <fmt/format.h>
#include <nats/nats.h>

#include "tessaline/split.hpp"

namespace {

std::atomic<bool> g_stop{false};

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last && *last && text != last) text = fmt::format("{}: {}", text, last);
  return text;
}

// The consumer has delivered everything the stream holds for it: asked
// after a fetch found nothing, so an empty stream ends the read too.
bool nothing_pending(natsSubscription* sub) {
  jsConsumerInfo* ci = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsSubscription_GetConsumerInfo(&ci, sub, nullptr, &code) != NATS_OK) return false;
  bool none = ci->NumPending == 0 && ci->NumAckPending == 0;
  jsConsumerInfo_Destroy(ci);
  return none;
}

}  // namespace

int tap_nats(const TapNatsOptions& o) {
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  int status = 0;
  auto failed = [&](std::string_view what, natsStatus s, jsErrCode code = static_cast<jsErrCode>(0)) {
    fmt::print(stderr, "error: {}: {}{}\n", what, status_text(s),
               code ? fmt::format(" (JetStream error {})", static_cast<int>(code)) : std::string());
    status = 1;
  };
  std::vector<std::string> servers;
  for (auto one : tessaline::split(o.url, ',')) servers.emplace_back(one);
  std::vector<const char*> list;
  for (const auto& s : servers) list.push_back(s.c_str());
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK && !o.credentials_file.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, o.credentials_file.c_str(), nullptr);
  if (s == NATS_OK && !o.user.empty()) s = natsOptions_SetUserInfo(opts, o.user.c_str(), o.password.c_str());
  if (s == NATS_OK && !o.token.empty()) s = natsOptions_SetToken(opts, o.token.c_str());
  if (s == NATS_OK && !o.tls_ca_file.empty()) s = natsOptions_LoadCATrustedCertificates(opts, o.tls_ca_file.c_str());
  if (s != NATS_OK) {
    failed("NATS options", s);
  } else if ((s = natsConnection_Connect(&nc, opts)) != NATS_OK) {
    failed(fmt::format("cannot connect to {}", o.url), s);
  } else if ((s = natsConnection_JetStream(&js, nc, nullptr)) != NATS_OK) {
    failed("JetStream", s);
  } else {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    if (!o.stream.empty()) so.Stream = o.stream.c_str();
    so.Config.AckPolicy = js_AckExplicit;
    so.Config.DeliverPolicy = js_DeliverAll;
    jsErrCode code = static_cast<jsErrCode>(0);
    // A cluster electing a leader answers late or not at all for a while.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      code = static_cast<jsErrCode>(0);
      s = js_PullSubscribe(&sub, js, o.subject.c_str(), o.durable.empty() ? nullptr : o.durable.c_str(), nullptr, &so,
                           &code);
      bool transient = s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS;
      if (s == NATS_OK || !transient || g_stop || std::chrono::steady_clock::now() >= give_up) break;
      nats_Sleep(500);
    }
    if (s != NATS_OK) failed(fmt::format("cannot read {}", o.subject), s, code);
  }
  std::uint64_t printed = 0;
  auto last_event = std::chrono::steady_clock::now();
  std::string out;
  while (status == 0 && !g_stop) {
    natsMsgList batch{};
    jsErrCode code = static_cast<jsErrCode>(0);
    int want = 256;
    if (o.count) want = static_cast<int>(std::min<std::uint64_t>(256, o.count - printed));
    s = natsSubscription_Fetch(&batch, sub, want, 500, &code);
    if (s != NATS_OK) {
      natsMsgList_Destroy(&batch);
      if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION) {
        failed("fetch", s, code);
        break;
      }
      if (o.idle_ms && std::chrono::steady_clock::now() - last_event >= std::chrono::milliseconds(o.idle_ms)) break;
      if (o.caught_up && s == NATS_TIMEOUT && nothing_pending(sub)) break;
      // A timeout, a server restarting, a leader being elected: fetch again.
      if (s != NATS_TIMEOUT) nats_Sleep(100);
      continue;
    }
    last_event = std::chrono::steady_clock::now();
    out.clear();
    for (int i = 0; i < batch.Count; ++i) {
      natsMsg* m = batch.Msgs[i];
      out.append(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
      out.push_back('\n');
    }
    // Each message says how many the consumer has left after it.
    bool last = false;
    if (o.caught_up && batch.Count > 0) {
      jsMsgMetaData* meta = nullptr;
      if (natsMsg_GetMetaData(&meta, batch.Msgs[batch.Count - 1]) == NATS_OK) last = meta->NumPending == 0;
      jsMsgMetaData_Destroy(meta);
    }
    bool written = write_all(STDOUT_FILENO, out);
    // Acknowledged once printed, so a durable consumer resumes after it.
    for (int i = 0; written && i < batch.Count; ++i) natsMsg_Ack(batch.Msgs[i], nullptr);
    printed += static_cast<std::uint64_t>(batch.Count);
    natsMsgList_Destroy(&batch);
    if (!written) break;  // the reader of our output is gone
    if (o.count && printed >= o.count) break;
    if (last) break;
  }
  // The acknowledgements out before leaving, for a durable consumer; with no
  // server to take them (it went away), a flush would wait its full 10 s.
  if (nc && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(nc, 1000);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  nats_Close();
  return status;
}
