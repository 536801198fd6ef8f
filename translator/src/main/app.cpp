#include "main/app.hpp"

#include <atomic>              // std::atomic
#include <cerrno>              // errno
#include <condition_variable>  // std::condition_variable
#include <csignal>             // std::signal
#include <cstdlib>             // std::getenv
#include <fcntl.h>             // fcntl, open
#include <mutex>               // std::mutex
#include <thread>              // std::thread
#include <unistd.h>            // write

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/ssl.h>

#include "base/text.hpp"
#include "bus/event_bus.hpp"
#include "http/server.hpp"
#include "identity/http_client.hpp"
#include "ipc_server/ipc_server.hpp"
#include "log/log.hpp"
#include "main/cli.hpp"
#include "main/config.hpp"
#include "metrics/metrics.hpp"
#include "nats_sink/durable.hpp"
#include "nats_sink/sink.hpp"
#include "upstream/supervisor.hpp"
#include "verify/verifier.hpp"

namespace tessaline::translator {

namespace net = boost::asio;

namespace {

// How long a stop waits for subscribers to finish the frame they are writing.
constexpr auto kFrameGrace = std::chrono::seconds(2);
// How long a stop waits for cancelled tasks to end, and then for the
// runtime's threads to run out of work, before it stops the runtime.
constexpr auto kCancelWait = std::chrono::seconds(5);

// The runtime's threads: they return from io.run() once no work is left.
class Runners {
 public:
  Runners(net::io_context& io, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, &io] {
        io.run();
        std::lock_guard lock(mu_);
        ++returned_;
        cv_.notify_all();
      });
    }
  }
  bool wait_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return returned_ == threads_.size(); });
  }
  void join() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t returned_ = 0;
};

// The first outcome wins; later ones are ignored.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Outcome outcome;

  void complete(Outcome o) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    outcome = std::move(o);
    cv.notify_all();
  }
};

}  // namespace

Outcome supervise(net::io_context& io, std::vector<TaskSpec> tasks) {
  auto waiter = std::make_shared<Waiter>();
  std::uint64_t id = 0;
  TaskGroup others;
  for (auto& t : tasks) {
    ++id;
    TaskGroup& group = t.group ? *t.group : others;
    // A task its group cancelled reports nothing: the stop is under way.
    group.spawn<Result<void>>(io.get_executor(), t.name, t.body(), [waiter, name = t.name, id](std::exception_ptr ep, Result<void> r) {
      if (ep) {
        std::string err = fmt::format("task {} panicked", id);
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          err = fmt::format("task {} panicked with message \"{}\"", id, e.what());
        } catch (...) {
        }
        waiter->complete({Outcome::Kind::Panicked, name, std::move(err)});
      } else if (r) {
        waiter->complete({Outcome::Kind::Ok, name, {}});
      } else {
        waiter->complete({Outcome::Kind::Failed, name, r.error().message()});
      }
    });
  }
  Outcome o;
  {
    // Installed only now, after every task has started. SIGTERM is what
    // supervisors and `kill` send: the same orderly stop as SIGINT.
    boost::system::error_code ec, term_ec;
    net::signal_set signals(io);
    signals.add(SIGINT, ec);
    signals.add(SIGTERM, term_ec);
    if (ec) {
      waiter->complete({Outcome::Kind::Signal, {}, {}, SIGINT});
    } else {
      signals.async_wait([waiter](const boost::system::error_code& e, int signal) {
        if (!e) waiter->complete({Outcome::Kind::Signal, {}, {}, signal});
      });
    }
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    o = waiter->outcome;
    lock.unlock();
    signals.cancel(ec);
  }
  // Removing the signal set restored the default actions: while the
  // process stops, a second signal must do nothing.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  return o;
}

void log_outcome(const Outcome& o) {
  using log::Level;
  switch (o.kind) {
    case Outcome::Kind::Signal:
      TESSALINE_LOG(Level::Info, log::kTargetMain,
                    o.signal == SIGTERM ? "SIGTERM received, shutting down" : "SIGINT received, shutting down");
      break;
    case Outcome::Kind::Ok:
      TESSALINE_LOG(Level::Info, log::kTargetMain, "task returned Ok", {log::str("task", o.task)});
      break;
    case Outcome::Kind::Failed:
      TESSALINE_LOG(Level::Error, log::kTargetMain, "task exited with error",
                    {log::str("task", o.task), log::display("err", o.err)});
      break;
    case Outcome::Kind::Panicked:
      TESSALINE_LOG(Level::Error, log::kTargetMain, "task panicked or was cancelled",
                    {log::str("task", o.task), log::display("err", o.err)});
      break;
  }
}

int exit_status(const Outcome& o) {
  return o.kind == Outcome::Kind::Failed || o.kind == Outcome::Kind::Panicked ? 1 : 0;
}

std::string format_report(const Error& e) {
  std::string out = fmt::format("Error: {}\n", e.message());
  auto causes = e.causes();
  if (causes.empty()) return out;
  out.append("\nCaused by:\n");
  bool numbered = causes.size() > 1;
  for (std::size_t n = 0; n < causes.size(); ++n) {
    // Continuation lines of a multi-line cause keep the indentation.
    std::string first = numbered ? fmt::format("{:>5}: ", n) : std::string("    ");
    std::string rest(numbered ? 7 : 4, ' ');
    std::string_view text = causes[n];
    bool first_line = true;
    while (true) {
      auto nl = text.find('\n');
      out.append(first_line ? first : rest);
      out.append(text.substr(0, nl));
      out.push_back('\n');
      first_line = false;
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return out;
}

namespace {

// Descriptors 0 to 2 must never be reused by sockets or files.
void reopen_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
}

Result<void> install_tls_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return fail(Error("the TLS crypto provider is already installed"));
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    return fail(Error("the TLS crypto provider could not be installed"));
  return {};
}

int startup_error(const Error& e) {
  log::write_all(STDERR_FILENO, format_report(e));
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  reopen_standard_streams();

  if (auto r = install_tls_provider(); !r) return startup_error(r.error());

  auto parsed = parse_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                           std::getenv(kConfigEnv));
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    log::write_all(STDOUT_FILENO, exit->out);
    log::write_all(STDERR_FILENO, exit->err);
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);

  auto config = load_config(args.config);
  if (!config) return startup_error(std::move(config.error()).context(fmt::format("load config from {}", lossy_utf8(args.config))));

  log::init(config->logging.level, config->logging.format);
  metrics::export_all(kVersion);
  // The filter in the first line, so that a mistyped or missing one shows.
  const auto& wanted = config->translator.wanted_collections;
  std::string collections = wanted.empty() ? std::string("all") : fmt::format("{}", fmt::join(wanted, ","));
  if (const auto& n = config->translator.nats) {
    std::vector<std::string> servers;
    for (const auto& u : n->urls) servers.push_back(redact_url(u));
    TESSALINE_LOG(log::Level::Info, log::kTargetMain, "tessaline-translator starting",
                  {log::str("upstream", redact_url(config->translator.upstream_url)),
                   log::str("ipc", lossy_utf8(config->translator.ipc_socket_path)),
                   log::str("wanted_collections", collections),
                   log::str("nats", fmt::format("{}", fmt::join(servers, ","))), log::str("nats_stream", n->stream)});
  } else {
    TESSALINE_LOG(log::Level::Info, log::kTargetMain, "tessaline-translator starting",
                  {log::str("upstream", redact_url(config->translator.upstream_url)),
                   log::str("ipc", lossy_utf8(config->translator.ipc_socket_path)),
                   log::str("wanted_collections", collections)});
  }
  for (const UnknownKey& k : config->unknown_keys) {
    if (k.did_you_mean.empty()) {
      TESSALINE_LOG(log::Level::Warn, log::kTargetMain, "unknown configuration key ignored",
                    {log::str("key", k.path), log::unum("line", k.line)});
    } else {
      TESSALINE_LOG(log::Level::Warn, log::kTargetMain, "unknown configuration key ignored",
                    {log::str("key", k.path), log::unum("line", k.line), log::str("did_you_mean", k.did_you_mean)});
    }
  }

  auto bus = make_event_bus(config->translator.broadcast_buffer, config->translator.broadcast_buffer_bytes);
  if (!bus) {
    return startup_error(std::move(bus.error())
                             .context(config->translator.broadcast_buffer == 0
                                          ? fmt::format("invalid broadcast_buffer {}", config->translator.broadcast_buffer)
                                          : fmt::format("invalid broadcast_buffer_bytes {}",
                                                        config->translator.broadcast_buffer_bytes)));
  }
  // Receivers exist only while IPC clients are subscribed.
  EventSender sender = std::move(bus->first);
  { EventReceiver discarded = std::move(bus->second); }
  metrics::ipc_buffer_capacity().set(static_cast<std::int64_t>(sender.capacity()));

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  net::io_context io(static_cast<int>(workers));
  auto work = net::make_work_guard(io);
  Runners runners(io, workers);

  const Translator& tr = config->translator;
  std::shared_ptr<NatsSink> sink;
  if (tr.nats) {
    // The sink's record beside the cursor file.
    auto made = NatsSink::create(*tr.nats, io.get_executor(), tr.cursor_path + ".nats");
    if (!made) {
      work.reset();
      io.stop();
      runners.join();
      return startup_error(made.error());
    }
    sink = std::move(*made);
    sink->start();
  }
  std::shared_ptr<Verifier> verifier;
  if (tr.verify.mode != VerifyMode::Off) {
    VerifySettings vs = tr.verify;
    if (vs.state_path.empty()) vs.state_path = tr.cursor_path + ".state";
    vs.identity.store_path = vs.state_path + ".identity";
    auto made = Verifier::make(vs, io.get_executor());
    if (!made) {
      if (sink) sink->stop();
      work.reset();
      io.stop();
      runners.join();
      return startup_error(std::move(made.error()).context("commit verification cannot start"));
    }
    verifier = std::move(*made);
    metrics::export_verify(Verifier::results());
    TESSALINE_LOG(log::Level::Info, log::kTargetMain, "commit verification on",
                  {log::str("mode", to_string(tr.verify.mode)), log::str("unresolvable", to_string(tr.verify.unresolvable)),
                   log::str("plc_url", redact_url(tr.verify.identity.plc_url))});
    identity::warn_if_plain_http(tr.verify.identity.plc_url);
  }
  std::vector<TaskSpec> tasks;
  std::shared_ptr<DurableSink> durable;
  if (sink) durable = std::make_shared<NatsDurableSink>(sink);
  // The stop cancels these groups in turn.
  TaskGroup front;        // the upstream, the listeners and the HTTP connections
  TaskGroup subscribers;  // the IPC subscribers and their gauges
  TaskGroup sink_tasks;   // the JetStream sink's task
  tasks.push_back({"upstream",
                   [settings = static_cast<const UpstreamSettings&>(tr), sender, durable, verifier] {
                     return run_upstream(settings, sender, durable, verifier);
                   },
                   &front});
  if (sink) tasks.push_back({"nats_sink", [sink] { return sink->run(); }, &sink_tasks});
  auto gate = std::make_shared<FrameGate>();
  tasks.push_back({"ipc_server",
                   [path = tr.ipc_socket_path, mode = tr.ipc_socket_mode, sender, gate, subscribers] {
                     return run_ipc_server(path, sender, gate, mode, subscribers);
                   },
                   &front});
  auto endpoints = std::make_shared<Endpoints>();
  endpoints->add_health(upstream_health);
  if (sink) endpoints->add_health([s = std::weak_ptr<NatsSink>(sink)] {
    auto held = s.lock();
    return held ? held->health() : std::string();
  });
  if (verifier) {
    endpoints->add_health([v = std::weak_ptr<Verifier>(verifier)] {
      auto held = v.lock();
      return held ? held->health() : std::string();
    });
    endpoints->add_page("/verify/failures", [v = std::weak_ptr<Verifier>(verifier)](std::string_view) {
      auto held = v.lock();
      return Page{200, "application/json", held ? held->failures_json() : R"({"failures":[]})"};
    });
  }
  tasks.push_back({"metrics",
                   [bind = config->translator.metrics.bind, front, endpoints] {
                     return run_metrics_server(bind, {}, front, endpoints);
                   },
                   &front});
  Outcome outcome = supervise(io, std::move(tasks));
  log_outcome(outcome);

  // The stop. The upstream stops reading at once, so that no frame is
  // handled and no cursor written after the signal; the listeners and the
  // HTTP connections go with it. A subscriber part-way through a frame
  // gets the rest of it, so that every stream ends on a frame boundary;
  // then the subscribers go, then the sink. The runtime's threads return
  // once no work is left.
  std::vector<std::string> stuck;
  auto cancel = [&stuck](TaskGroup& group) {
    group.cancel();
    if (!group.wait_for(kCancelWait))
      for (auto& name : group.running()) stuck.push_back(std::move(name));
  };
  cancel(front);
  if (verifier) verifier->stop();
  gate->close(kFrameGrace);
  cancel(subscribers);
  cancel(sink_tasks);
  if (sink) {
    sink->stop();
    // Its thread is stuck inside the client, possibly holding what a worker
    // waits on: the stop ends here, within its bound.
    if (sink->abandoned()) std::_Exit(exit_status(outcome));
  }
  durable.reset();
  sink.reset();
  verifier.reset();
  { EventSender released = std::move(sender); }
  work.reset();
  if (!stuck.empty() || !runners.wait_idle(kCancelWait)) {
    // Only a task that ignores cancellation comes here.
    for (const auto& name : stuck)
      TESSALINE_LOG(log::Level::Debug, log::kTargetMain, "task ignored cancellation; stopping the runtime",
                    {log::str("task", name)});
    io.stop();
  }
  runners.join();
  return exit_status(outcome);
}

}  // namespace tessaline::translator
