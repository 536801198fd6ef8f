/*
 * Runs a Resolver against directory servers inside the test process and checks what each lookup
 * returns, how many requests reached the server, and what the cache, the stats and the counters
 * show afterwards. Most tests build a Directory, whose handler turns a request target into a
 * reply. Its resolve() waits for the answer, while start() leaves the lookup pending, so that a
 * test can hold the reply at the server, look at the resolver's state and then release it. Tests
 * of expiry and pauses replace the resolver's clock with one they move by hand, so minutes pass
 * without sleeping.
 */
#include "identity/resolver.hpp"

#include <atomic>  // std::atomic
#include <future>  // std::future
#include <map>     // std::map
#include <mutex>   // std::mutex

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "directory_server.hpp"
#include "log/log.hpp"
#include "metrics_since.hpp"
#include "support.hpp"

namespace tessaline::translator::identity {
namespace {

using namespace identity_test;
using Kind = Reply::Kind;
using std::chrono::seconds;
// Counts finished resolutions by result, not requests or calls: a retried lookup adds one, while
// answers from the cache, remembered failures and unsupported DIDs add nothing.
constexpr std::string_view kResolutions = "tessaline_translator_identity_resolutions_total";

// A valid did:plc of its own for each number below 32.
std::string plc_did(std::size_t n) { return "did:plc:" + std::string(23, 'a') + "abcdefghijklmnopqrstuvwxyz234567"[n]; }

// Doubled braces are literal ones to fmt, and {0} puts the DID in both id and controller. The
// resolver hands the key text on as it stands, so a short made-up value is enough to tell one
// document from another.
std::string document(const std::string& did, const std::string& key = "zKey") {
  return fmt::format(R"({{"id":"{0}","alsoKnownAs":["at://someone.test"],"verificationMethod":[)"
                     R"({{"id":"#atproto","type":"Multikey","controller":"{0}","publicKeyMultibase":"{1}"}}]}})",
                     did, key);
}

// The DID a directory request asks for.
std::string did_of(const std::string& target) { return target.substr(1); }

// Leaves every other setting at its default; the CA file is what lets the resolver accept the test
// server's certificate.
IdentitySettings settings_for(const DirectoryServer& server) {
  IdentitySettings s;
  s.plc_url = server.url();
  s.tls_ca_file = tls_fixture("ca.pem");
  return s;
}

// A directory, the threads that resolve and a resolver, torn down in
// reverse.
struct Directory {
  // The server has to be up before the settings are built, because its URL goes into them.
  explicit Directory(DirectoryServer::Handler handler, IdentitySettings s = {}, ResolverHooks hooks = {})
      : server(std::move(handler)) {
    IdentitySettings with = settings_for(server);
    // Just these four settings are taken from the caller. A test that needs another one, such as
    // allow_private_addresses, makes its Resolver directly, as the did:web tests do.
    with.identity_cache_size = s.identity_cache_size;
    with.identity_cache_ttl_secs = s.identity_cache_ttl_secs;
    with.resolve_timeout_secs = s.resolve_timeout_secs;
    with.max_concurrent_resolutions = s.max_concurrent_resolutions;
    auto r = Resolver::make(with, rt.io().get_executor(), std::move(hooks));
    EXPECT_TRUE(r) << r.error().message();
    resolver.emplace(std::move(*r));
  }
  // A failed resolution still comes back as a value, with the reason in status and detail. The
  // outer Result is an error when the wait was cancelled or the resolver stopped.
  Result<ResolutionPtr> resolve(const std::string& did, bool fresh = false) {
    return rt.run(resolver->resolve(did, fresh));
  }
  // Started now, answered later.
  std::future<Result<ResolutionPtr>> start(const std::string& did, bool fresh = false) {
    return net::co_spawn(rt.io(), resolver->resolve(did, fresh), net::use_future);
  }

  DirectoryServer server;
  Runtime rt;
  // Optional because it can be made only in the constructor's body, once server has a URL and rt
  // an executor.
  std::optional<Resolver> resolver;
};

TEST(Resolver, RecordedDocumentsFromThePlcDirectory) {
  auto docs = boost::json::parse(test::read_file(test::shared_path("corpora/pds-signed.did-docs.json"))).as_object();
  std::map<std::string, std::string> served;
  // The map is complete before the server starts and does not change afterwards, so the handler
  // can read it without a lock.
  for (const auto& [did, doc] : docs) served[did] = boost::json::serialize(doc);
  Directory s([&](const std::string& target) {
    auto it = served.find(did_of(target));
    return it == served.end() ? answer(404, "") : answer(it->second);
  });
  test::MetricsSince since;
  std::map<std::string, ResolutionPtr> first;
  for (const auto& [did, text] : served) {
    auto r = s.resolve(did);
    ASSERT_TRUE(r) << r.error().message();
    const Resolution& res = **r;
    EXPECT_EQ(res.status, ResolveStatus::Ok) << did << ": " << res.detail;
    EXPECT_EQ(res.identity.did, did);
    EXPECT_EQ(res.identity.key_type, "EcdsaSecp256k1VerificationKey2019");
    EXPECT_EQ(res.identity.key_multibase, docs.at(did).at("verificationMethod").at(0).at("publicKeyMultibase").as_string());
    EXPECT_EQ("at://" + res.identity.handle, docs.at(did).at("alsoKnownAs").at(0).as_string());
    first[did] = *r;
  }
  // Again: from the cache, the very same answers.
  for (const auto& [did, res] : first) {
    // A ResolutionPtr compares by address, so an equal document fetched a second time would fail
    // here.
    EXPECT_EQ(s.resolver->cached(did), res) << did;
    EXPECT_EQ(*s.resolve(did), res) << did;
  }
  // Each DID was resolved twice and read once through cached(), yet it made one request and one
  // counted resolution.
  EXPECT_EQ(s.server.requests(), served.size());
  EXPECT_EQ(since(kResolutions, "ok"), static_cast<std::int64_t>(served.size()));
  EXPECT_EQ(since.total(kResolutions), static_cast<std::int64_t>(served.size()));
  EXPECT_EQ(s.resolver->cache_size(), served.size());
  EXPECT_EQ(metrics::identity_cache_entries().get(), static_cast<std::int64_t>(served.size()));
}

// A did:web on this machine, as a relay could name one to reach the
// service's own ports: refused unless allow_private_addresses is on (for
// development), and then resolved over TLS at its port.
TEST(Resolver, DidWebOnLoopbackOnlyWhenAllowed) {
  if (!test::localhost_resolves()) GTEST_SKIP() << "\"localhost\" does not resolve here";
  // Captured by reference and filled in later, because its text needs the port, which is known
  // only once host is running. No request arrives before that.
  std::string did;
  DirectoryServer host([&](const std::string& target) {
    return target == "/.well-known/did.json" ? answer(document(did, "zWebKey")) : answer(404, "");
  }, "localhost");
  // The colon before the port is percent-encoded, since a plain colon in a did:web starts a path
  // part. Port 8443 would give did:web:localhost%3A8443.
  did = fmt::format("did:web:localhost%3A{}", host.port());
  DirectoryServer plc([](const std::string&) { return answer(500, ""); });
  Runtime rt;
  test::MetricsSince since;
  for (bool allowed : {false, true}) {
    // Each pass makes its own resolver, so the refusal in the first pass cannot be remembered in
    // the second.
    IdentitySettings s = settings_for(plc);
    s.allow_private_addresses = allowed;
    auto resolver = Resolver::make(s, rt.io().get_executor()).value();
    auto r = rt.run(resolver.resolve(did));
    ASSERT_TRUE(r);
    if (allowed) {
      EXPECT_EQ((*r)->status, ResolveStatus::Ok) << (*r)->detail;
      EXPECT_EQ((*r)->identity.key_multibase, "zWebKey");
    } else {
      // The name is looked up first, and the refusal tells where it points, but nothing is sent to
      // the host. The refusal is counted twice over: as a resolution that ended in error and as a
      // lookup not asked because of its address.
      EXPECT_EQ((*r)->status, ResolveStatus::Error);
      EXPECT_TRUE((*r)->detail.starts_with("refused: localhost is at ")) << (*r)->detail;
      EXPECT_EQ(host.requests(), 0u);
    }
  }
  EXPECT_EQ(host.targets(), std::vector<std::string>{"/.well-known/did.json"});
  EXPECT_EQ(plc.requests(), 0u);
  EXPECT_EQ(since("tessaline_translator_identity_not_asked_total", "address"), 1);
  EXPECT_EQ(since(kResolutions, "error"), 1);
}

// One row per way a resolution ends: its status, whether it is kept, what
// is counted.
TEST(Resolver, OutcomesAndWhatIsKept) {
  // Rows share one DID without disturbing each other, because each row gets a new server and a new
  // resolver.
  const std::string did = plc_did(0);
  struct Case {
    std::string name, did;
    std::vector<Reply> replies;  // in turn; the last one repeats
    ResolveStatus status;
    std::string detail;  // the start of it
    // Shows what is retried: a 503 is tried three times in all, while a 404, a 410, a redirect or
    // an unusable document ends the lookup after one request. Unsupported DIDs are turned down
    // before any request.
    std::size_t requests;
    std::string counted;  // empty: not counted
  } cases[] = {
      {"ok", did, {answer(document(did))}, ResolveStatus::Ok, "", 1, "ok"},
      {"500, then ok", did, {answer(500, ""), answer(document(did))}, ResolveStatus::Ok, "", 2, "ok"},
      {"not found", did, {answer(404, "")}, ResolveStatus::NotFound, "HTTP 404", 1, "not_found"},
      {"tombstoned", did, {answer(410, "")}, ResolveStatus::NotFound, "HTTP 410", 1, "not_found"},
      {"garbage", did, {answer("<html>oops</html>")}, ResolveStatus::BadDocument, "the document is not JSON", 1,
       "error"},
      {"another DID's document", did, {answer(document(plc_did(1)))}, ResolveStatus::BadDocument,
       "the document's id is not its DID", 1, "error"},
      {"server errors", did, {answer(503, "")}, ResolveStatus::Error, "HTTP 503", 3, "error"},
      {"redirected", did, {answer(301, "", "Location: https://elsewhere.example/\r\n")}, ResolveStatus::Error,
       "redirect refused", 1, "error"},
      {"another method", "did:key:zQ3shZc2QzApp2oymGvQbzP8eKheVshBHbU4ZYjeXqwSKEn6N", {}, ResolveStatus::Unsupported,
       "unsupported DID method", 0, ""},
      {"a bad did:plc", "did:plc:tooshort", {}, ResolveStatus::Unsupported, "not a valid did:plc", 0, ""},
      {"a did:web path", "did:web:example.com:alice", {}, ResolveStatus::Unsupported, "not a host name did:web",
       0, ""},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> turn = 0;
    // The index stops at the last reply, so in "server errors" requests 0, 1 and 2 all get the
    // single 503. A row without replies must be one that sends no request, because size() - 1
    // wraps round for an empty vector.
    Directory s([&](const std::string&) { return c.replies[std::min<std::size_t>(turn++, c.replies.size() - 1)]; });
    test::MetricsSince since;
    auto r = s.resolve(c.did);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ((*r)->status, c.status) << c.name << ": " << (*r)->detail;
    EXPECT_TRUE((*r)->detail.starts_with(c.detail)) << c.name << ": " << (*r)->detail;
    EXPECT_FALSE((*r)->remembered) << c.name;
    // For a failure cached() gives null while *r points to a resolution, so the two are equal
    // exactly when the document was kept.
    EXPECT_EQ(s.resolver->cached(c.did) == *r, c.status == ResolveStatus::Ok) << c.name;
    EXPECT_EQ(s.server.requests(), c.requests) << c.name;
    // The total is checked besides the label, so that a count under a second, unexpected result is
    // noticed too.
    EXPECT_EQ(since.total(kResolutions), c.counted.empty() ? 0 : 1) << c.name;
    if (!c.counted.empty()) EXPECT_EQ(since(kResolutions, c.counted), 1) << c.name;
    // Asked again at once: the document cached, the DID's failure
    // remembered, or the directory's failure in its pause; no request.
    auto again = s.resolve(c.did);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ((*again)->status, c.status) << c.name;
    EXPECT_EQ(s.server.requests(), c.requests) << c.name;
  }
}

TEST(Resolver, EntriesExpireAndTheLeastRecentlyUsedGo) {
  // Atomic because the resolver reads the clock on the runtime's threads while the test moves it.
  std::atomic<SteadyClock::time_point> now{SteadyClock::time_point{}};
  ResolverHooks hooks;
  hooks.clock = [&] { return now.load(); };
  IdentitySettings settings;
  settings.identity_cache_ttl_secs = 3600;
  settings.identity_cache_size = 2;
  const std::string missing = plc_did(9);
  Directory s([&](const std::string& target) {
    return did_of(target) == missing ? answer(404, "") : answer(document(did_of(target)));
  }, settings, hooks);
  const std::string a = plc_did(0), b = plc_did(1), c = plc_did(2);

  s.resolve(a);
  // An entry lives while its age is below the 3600 s of the settings: fetched at 0 s, it is there
  // at 3599 s and gone at 3600 s. The read at 3599 s does not prolong it.
  now = now.load() + seconds(3599);
  EXPECT_NE(s.resolver->cached(a), nullptr);
  now = now.load() + seconds(1);
  EXPECT_EQ(s.resolver->cached(a), nullptr);
  s.resolve(a);
  EXPECT_EQ(s.server.requests(), 2u);

  // A missing document is asked for again after a minute.
  s.resolve(missing);
  // The 404 came at 3600 s, so it is still remembered at 3659 s and the directory is asked again
  // at 3660 s. The hour set for documents plays no part in this.
  now = now.load() + seconds(59);
  EXPECT_TRUE((*s.resolve(missing))->remembered);
  EXPECT_EQ(s.server.requests(), 3u);
  now = now.load() + seconds(1);
  EXPECT_FALSE((*s.resolve(missing))->remembered);
  EXPECT_EQ(s.server.requests(), 4u);
  EXPECT_EQ(s.resolver->cached(missing), nullptr);  // the cache holds documents only

  // Two entries at most: a, then b, then c pushes out the older of them.
  s.resolve(a);
  s.resolve(b);
  // This read is a step of the test and not just a check: cached() counts as a use. Without it a
  // would be the least recently used of the two, and c would push out a instead of b.
  EXPECT_NE(s.resolver->cached(a), nullptr);  // now b is the older
  s.resolve(c);
  EXPECT_EQ(s.resolver->cached(b), nullptr);
  EXPECT_NE(s.resolver->cached(a), nullptr);
  EXPECT_NE(s.resolver->cached(c), nullptr);
  EXPECT_EQ(s.resolver->cache_size(), 2u);
}

// A key rotated at the directory: the cache holds the old one until told.
TEST(Resolver, FreshAndInvalidateReachTheDirectory) {
  const std::string did = plc_did(0);
  // Guards key, which the test changes while the server's handler may be reading it.
  std::mutex mu;
  std::string key = "zOld";
  auto serving = [&](std::string k) {
    std::lock_guard lock(mu);
    key = std::move(k);
  };
  Directory s([&](const std::string&) {
    std::lock_guard lock(mu);
    return answer(document(did, key));
  });
  auto key_of = [&](bool fresh) { return (*s.resolve(did, fresh))->identity.key_multibase; };

  EXPECT_EQ(key_of(false), "zOld");
  serving("zNew");
  EXPECT_EQ(key_of(false), "zOld");  // cached
  EXPECT_EQ(key_of(true), "zNew");   // past the cache, and kept
  EXPECT_EQ(s.resolver->cached(did)->identity.key_multibase, "zNew");
  // One request for the first lookup and one for the fresh one; the plain lookup between them was
  // answered from the cache, which is why it still saw zOld.
  EXPECT_EQ(s.server.requests(), 2u);

  serving("zNewer");
  // Drops the cached document, so even a lookup that does not ask for a fresh one has to go to the
  // directory.
  s.resolver->invalidate(did);
  EXPECT_EQ(s.resolver->cached(did), nullptr);
  EXPECT_EQ(key_of(false), "zNewer");
  EXPECT_EQ(s.server.requests(), 3u);
}

// An invalidation covers a request already on its way as well as the cached entry, since the
// answer may have been written before the change that caused it.
TEST(Resolver, AnAnswerInFlightWhenInvalidatedIsNotKept) {
  const std::string did = plc_did(0);
  // A held reply takes the raw bytes of an ordinary answer and is sent when the test releases it.
  Directory s([&](const std::string&) { return of_kind(Kind::Hold, answer(document(did)).bytes); });
  auto pending = s.start(did);
  // The request must have reached the server before the invalidation. If invalidate() ran first,
  // the lookup would start after it and its answer would be cached.
  ASSERT_TRUE(eventually([&] { return s.server.held() == 1; }));
  s.resolver->invalidate(did);
  s.server.release_all();
  auto r = pending.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status, ResolveStatus::Ok);  // the caller has it
  EXPECT_EQ(s.resolver->cached(did), nullptr);  // the cache does not
}

// A caller after the invalidation does not join the request sent before it,
// which may bring the old document: it sends its own, and that one is kept.
TEST(Resolver, ACallerAfterAnInvalidationAsksAgain) {
  const std::string did = plc_did(0);
  Directory s([&](const std::string&) { return of_kind(Kind::Hold, answer(document(did)).bytes); });
  auto before = s.start(did);
  ASSERT_TRUE(eventually([&] { return s.server.held() == 1; }));
  s.resolver->invalidate(did);
  auto after = s.start(did);
  // Two held requests show that the second caller sent its own; had it joined the first, this
  // would stay at one and time out.
  ASSERT_TRUE(eventually([&] { return s.server.held() == 2; }));
  s.server.release_all();
  auto first = before.get(), second = after.get();
  ASSERT_TRUE(first && second);
  // Both replies have the same content, so the difference is one of address: two separate
  // resolutions took place.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(s.server.requests(), 2u);
  // Both replies are released together and may arrive in either order; the cache must end up with
  // the later caller's in both cases.
  EXPECT_EQ(s.resolver->cached(did), *second);
}

TEST(Resolver, ConcurrentCallersShareOneResolution) {
  const std::string did = plc_did(0);
  Directory s([&](const std::string&) { return of_kind(Kind::Hold, answer(document(did)).bytes); });
  std::vector<std::future<Result<ResolutionPtr>>> callers;
  // The last caller asks for a fresh document and still joins, because a request under way is
  // already going past the cache.
  for (int i = 0; i < 8; ++i) callers.push_back(s.start(did, /*fresh=*/i == 7));
  // All eight have to be waiting before the release. One that came later would find the document
  // cached, and the fresh one would then send a second request.
  ASSERT_TRUE(eventually([&] { return s.resolver->stats().waiting == 8 && s.server.held() == 1; }))
      << s.resolver->stats().waiting;
  s.server.release_all();
  ResolutionPtr shared;
  for (auto& c : callers) {
    auto r = c.get();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status, ResolveStatus::Ok);
    if (!shared) shared = *r;
    EXPECT_EQ(*r, shared);
  }
  EXPECT_EQ(s.server.requests(), 1u);
}

// The limit is checked from both sides: the resolver's stats say how many run and queue, and the
// server says how many requests it had open at once.
TEST(Resolver, AtMostMaxConcurrentResolutionsRun) {
  IdentitySettings settings;
  settings.max_concurrent_resolutions = 3;
  Directory s([](const std::string& target) { return of_kind(Kind::Hold, answer(document(did_of(target))).bytes); },
          settings);
  std::vector<std::future<Result<ResolutionPtr>>> callers;
  for (std::size_t i = 0; i < 10; ++i) callers.push_back(s.start(plc_did(i)));
  // Of ten different DIDs three run and seven queue, and waiting counts the callers of both
  // groups.
  ASSERT_TRUE(eventually([&] {
    auto st = s.resolver->stats();
    return s.server.held() == 3 && st.running == 3 && st.queued == 7 && st.waiting == 10;
  }));
  // Released one at a time, each lets one more in.
  for (std::size_t done = 1; done <= 4; ++done) {
    // A finished resolution hands its place to a queued one. After the first release the server
    // has seen 3 + 1 = 4 requests and again holds three.
    s.server.release(1);
    ASSERT_TRUE(eventually([&] { return s.server.requests() == 3 + done && s.server.held() == 3; })) << done;
  }
  // Seven requests have arrived by now and three lookups still queue. Their requests come after
  // this call and must be let through as well, or their futures would not become ready with a
  // document.
  s.server.release_all();
  for (auto& c : callers) {
    auto r = c.get();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status, ResolveStatus::Ok) << (*r)->detail;
  }
  EXPECT_EQ(s.server.requests(), 10u);
  // The highest number over the whole run, so it also covers the rush after release_all().
  EXPECT_EQ(s.server.max_active(), 3u);
  EXPECT_EQ(s.resolver->stats().running, 0u);
}

// An episode runs from the first failed resolution to the next success and gives two log lines,
// however many lookups fail in between.
TEST(Resolver, ADirectoryDownIsLoggedOncePerEpisode) {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
  log::install(log::choose_options(nullptr, "info", "pretty", "1", warnings), [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return true;
  });
  std::atomic<bool> up = false;
  IdentitySettings settings;
  // This budget runs in real time: the hooked clock stands still while the silent requests time
  // out. The hooked clock decides just how long the pauses last.
  settings.resolve_timeout_secs = 1;
  std::atomic<SteadyClock::time_point> now{SteadyClock::time_point{}};
  ResolverHooks hooks;
  hooks.clock = [&] { return now.load(); };
  // While the directory is down, the DID's last letter picks the failure: plc_did(0) ends in "a"
  // and gets a 500, while numbers 1 to 3 end in "b", "c" and "d" and get no answer. Once it is up,
  // plc_did(6) gets a page that is not JSON.
  Directory s([&](const std::string& target) {
    if (up) return target.ends_with(plc_did(6)) ? answer("<html>no</html>") : answer(document(did_of(target)));
    return target.ends_with("a") ? answer(500, "") : of_kind(Kind::Silent);
  }, settings, hooks);
  test::MetricsSince since;
  // Three silent, one failing after the pause: one episode.
  std::vector<std::future<Result<ResolutionPtr>>> down;
  // The three must be under way together. One that started after the first timeout would meet the
  // directory's pause and be answered without being counted, leaving fewer than the 3 timeouts
  // expected below.
  for (std::size_t i = 1; i <= 3; ++i) down.push_back(s.start(plc_did(i)));
  for (auto& d : down) EXPECT_EQ((*d.get())->status, ResolveStatus::Timeout);
  // Three failures at the same time lead to a pause of 1 s, not a longer one each. The failure
  // that follows makes it 2 s, hence the next step of the clock.
  now = now.load() + seconds(1);
  EXPECT_EQ((*s.resolve(plc_did(0)))->status, ResolveStatus::Error);
  now = now.load() + seconds(2);
  up = true;
  EXPECT_EQ((*s.resolve(plc_did(4)))->status, ResolveStatus::Ok);
  EXPECT_EQ((*s.resolve(plc_did(5)))->status, ResolveStatus::Ok);
  // A document without a usable key is the DID's fault: no new episode.
  EXPECT_EQ((*s.resolve(plc_did(6)))->status, ResolveStatus::BadDocument);
  // Would come back as a remembered failure if the bad document had put the directory into a
  // pause.
  EXPECT_EQ((*s.resolve(plc_did(7)))->status, ResolveStatus::Ok);
  EXPECT_EQ(since(kResolutions, "timeout"), 3);
  EXPECT_EQ(since(kResolutions, "error"), 2);  // the bad document among them
  EXPECT_EQ(since(kResolutions, "ok"), 3);

  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, ""));
  // The DID is left open, because any of the three silent lookups may be the first to time out.
  EXPECT_NE(lines[0].find(fmt::format(" WARN tessaline_translator::identity: PLC directory failing url={} did=\"",
                                      s.server.url())),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" result=timeout err=read: no answer in time"), std::string::npos) << lines[0];
  // The 4 is three timeouts and the one lookup that got a 500. It counts resolutions, so the
  // retries of that lookup do not add to it.
  EXPECT_NE(lines[1].find(fmt::format(
                " INFO tessaline_translator::identity: PLC directory recovered url={} failed_resolutions=4\n",
                s.server.url())),
            std::string::npos)
      << lines[1];
}

TEST(Resolver, PrepareRunsOncePerDocument) {
  std::atomic<int> calls = 0;
  ResolverHooks hooks;
  // The result is stored with the resolution as a pointer to const void, so the resolver needs no
  // knowledge of its type.
  hooks.prepare = [&](const AtprotoIdentity& id) -> std::shared_ptr<const void> {
    ++calls;
    return std::make_shared<const std::string>("parsed " + id.key_multibase);
  };
  const std::string did = plc_did(0);
  Directory s([&](const std::string&) { return answer(document(did)); }, {}, hooks);
  // The cast has to name the type that prepare created, since a pointer to void gives nothing to
  // check it against.
  auto parsed = [&](bool fresh) { return *std::static_pointer_cast<const std::string>((*s.resolve(did, fresh))->prepared); };
  EXPECT_EQ(parsed(false), "parsed zKey");
  EXPECT_EQ(parsed(false), "parsed zKey");
  EXPECT_EQ(calls, 1);
  // The fresh fetch brings the same text, yet prepare runs again: it runs for each document
  // fetched, not for each distinct content.
  EXPECT_EQ(parsed(true), "parsed zKey");
  EXPECT_EQ(calls, 2);
}

// What a caller with a deadline of its own does: the wait ends, the
// resolution goes on and is kept.
net::awaitable<Result<ResolutionPtr>> resolve_within(Resolver& r, std::string did, std::chrono::milliseconds limit) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, limit);
  // wait_for_one cancels the slower operation, but the group completes only when both have ended.
  // So when the timer wins, result is still set and holds the lookup's cancellation error. r is a
  // reference and has to outlive the wait.
  auto [order, ep, result, tec] =
      co_await net::experimental::make_parallel_group(net::co_spawn(ex, r.resolve(std::move(did)), net::deferred),
                                                      timer.async_wait(net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  co_return result;
}

TEST(Resolver, CancelledWaitsAndStop) {
  IdentitySettings settings;
  settings.max_concurrent_resolutions = 1;
  Directory s([](const std::string& target) { return of_kind(Kind::Hold, answer(document(did_of(target))).bytes); },
          settings);
  const std::string a = plc_did(0), b = plc_did(1);

  // The reply is held, so the 50 ms run out first. The lookup had already started and goes on with
  // nobody waiting: its request is still at the server afterwards, and once released the answer
  // reaches the cache.
  auto impatient = s.rt.run(resolve_within(*s.resolver, a, std::chrono::milliseconds(50)));
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().message(), "the wait for an identity was cancelled");
  ASSERT_TRUE(eventually([&] { return s.server.held() == 1; }));
  s.server.release(1);
  ASSERT_TRUE(eventually([&] { return s.resolver->cached(a) != nullptr; }));

  auto running = s.start(plc_did(2));
  auto queued = s.start(b);
  // With one resolution allowed, the held request takes the only place and the other lookup
  // queues, so the stop meets one of each.
  ASSERT_TRUE(eventually([&] { return s.server.held() == 1 && s.resolver->stats().queued == 1; }));
  s.resolver->stop();
  // Nothing is released here: stop() itself ends both waits, the one for a running resolution and
  // the one for a queued one.
  for (auto* f : {&running, &queued}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the identity resolver stopped");
  }
  auto late = s.resolve(plc_did(3));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the identity resolver stopped");
  // The request for a and the one held at the time of the stop; the queued lookup and the late one
  // sent nothing.
  EXPECT_EQ(s.server.requests(), 2u);
  EXPECT_NE(s.resolver->cached(a), nullptr);  // the cache still answers
}

// A did:plc of its own for any number.
std::string numbered_did(std::size_t n) {
  std::string tail(24, 'a');
  // Writes n in base 32 from the right, with "a" as zero. For 100 the digits are 100 % 32 = 4 and
  // then 3, so the tail ends in "de". Zero skips the loop and leaves 24 times "a", and below 32
  // the result equals plc_did(n).
  for (std::size_t i = 0; n > 0; ++i, n /= 32) tail[23 - i] = "abcdefghijklmnopqrstuvwxyz234567"[n % 32];
  return "did:plc:" + tail;
}

// A clock for what the resolver remembers, moved by the test.
struct TestClock {
  std::atomic<SteadyClock::time_point> now{SteadyClock::time_point{} + std::chrono::hours(1)};
  // The hook keeps a pointer to this clock, so the clock must be declared before the resolver that
  // uses it and outlive it.
  ResolverHooks hooks() {
    ResolverHooks h;
    h.clock = [this] { return now.load(); };
    return h;
  }
  // Reading and writing are two separate steps, which is enough as long as one thread moves the
  // clock.
  void advance(SteadyClock::duration d) { now = now.load() + d; }
};

// A did:web host that never answers costs one budget, then nothing for a
// minute, then two, and so on.
TEST(Resolver, AHostsFailureIsRememberedLongerEachTime) {
  if (!test::localhost_resolves()) GTEST_SKIP() << "\"localhost\" does not resolve here";
  DirectoryServer host([](const std::string&) { return of_kind(Kind::Silent); }, "localhost");
  const std::string did = fmt::format("did:web:localhost%3A{}", host.port());
  DirectoryServer plc([](const std::string&) { return answer(500, ""); });
  Runtime rt;
  TestClock clock;
  IdentitySettings settings = settings_for(plc);
  settings.resolve_timeout_secs = 1;
  settings.allow_private_addresses = true;  // the host is on loopback
  auto resolver = Resolver::make(settings, rt.io().get_executor(), clock.hooks()).value();
  test::MetricsSince since;
  // On the hooked clock the host is asked at 0 s, 60 s and 180 s, and the lookups one second
  // before the end of a wait, at 59 s, 179 s and 419 s, are answered from memory. The waits double
  // from one minute to two to four.
  struct Step {
    seconds later;
    bool asked;
  } steps[] = {{seconds(0), true}, {seconds(0), false}, {seconds(59), false}, {seconds(1), true},
               {seconds(119), false}, {seconds(1), true}, {seconds(239), false}};
  std::size_t asked = 0;
  for (const auto& step : steps) {
    clock.advance(step.later);
    auto started = SteadyClock::now();
    auto r = rt.run(resolver.resolve(did));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status, ResolveStatus::Timeout);
    EXPECT_EQ((*r)->remembered, !step.asked);
    if (step.asked) ++asked;
    EXPECT_EQ(host.requests(), asked);
    // Measured in real time: a lookup that asked the silent host would take the full budget of one
    // second.
    if (!step.asked) EXPECT_LT(SteadyClock::now() - started, std::chrono::milliseconds(200));
  }
  EXPECT_EQ(since("tessaline_translator_identity_not_asked_total", "remembered"), 4);
  EXPECT_EQ(since(kResolutions, "timeout"), 3);
  // One entry for the host that is renewed by each failure, not one for each of the three
  // timeouts.
  EXPECT_EQ(resolver.stats().remembered, 1u);
  EXPECT_EQ(plc.requests(), 0u);
}

// A failing PLC directory is asked once per pause (1 s, then 2 s, ...), by
// whichever lookup comes first; the others get its failure at once.
TEST(Resolver, AFailingDirectoryIsAskedOnceAPause) {
  std::atomic<bool> up = false;
  TestClock clock;
  // A 400 ends a lookup after one request, where a 503 would be tried three times, so the number
  // of requests equals the number of lookups that asked.
  Directory s([&](const std::string& target) { return up ? answer(document(did_of(target))) : answer(400, ""); },
              {}, clock.hooks());
  test::MetricsSince since;
  // The first failure at 0 s starts a pause until 1 s, and the failure at 1 s a longer one until 3
  // s, so both lookups at 2 s are refused although the directory is back for the second. The
  // success at 3 s ends the pausing, and the next lookup asks at once.
  struct Step {
    seconds later;
    bool up;
    ResolveStatus status;
    bool asked;
  } steps[] = {
      {seconds(0), false, ResolveStatus::Error, true},  {seconds(0), false, ResolveStatus::Error, false},
      {seconds(1), false, ResolveStatus::Error, true},  {seconds(1), false, ResolveStatus::Error, false},
      {seconds(0), true, ResolveStatus::Error, false},  // back, and not asked before its pause ends
      {seconds(1), true, ResolveStatus::Ok, true},      {seconds(0), true, ResolveStatus::Ok, true},
  };
  std::size_t asked = 0, n = 0;
  for (const auto& step : steps) {
    clock.advance(step.later);
    up = step.up;
    // A new DID each time, so no answer can come from the cache or from a failure remembered for
    // the DID itself; what is left is the directory's pause.
    auto r = s.resolve(numbered_did(n++));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status, step.status) << n;
    EXPECT_EQ((*r)->remembered, !step.asked) << n;
    if (!step.asked) EXPECT_TRUE((*r)->detail.starts_with("not asked: the PLC directory is failing (HTTP 400")) << (*r)->detail;
    if (step.asked) ++asked;
    EXPECT_EQ(s.server.requests(), asked) << n;
  }
  EXPECT_EQ(since("tessaline_translator_identity_not_asked_total", "directory_backoff"), 3);
}

// A frame judged without its key (or a session ended) lets its lookup go:
// one that has not started is dropped. Past the queue's bound a lookup is
// answered at once.
TEST(Resolver, LookupsNobodyWaitsForAreDroppedAndTheQueueIsBounded) {
  IdentitySettings settings;
  settings.max_concurrent_resolutions = 1;
  Directory s([](const std::string& target) { return of_kind(Kind::Hold, answer(document(did_of(target))).bytes); },
              settings);
  test::MetricsSince since;
  auto running = s.start(numbered_did(0));
  ASSERT_TRUE(eventually([&] { return s.server.held() == 1; }));
  // The only place is taken, so this lookup is still queued when its 50 ms are over, unlike one
  // that has started and would go on.
  auto impatient = s.rt.run(resolve_within(*s.resolver, numbered_did(1), std::chrono::milliseconds(50)));
  ASSERT_FALSE(impatient);
  // Read without eventually(): the lookup has left the queue by the time the cancelled wait
  // returns.
  EXPECT_EQ(s.resolver->stats().queued, 0u);
  EXPECT_EQ(since("tessaline_translator_identity_not_asked_total", "nobody_waits"), 1);

  std::vector<std::future<Result<ResolutionPtr>>> queued;
  // Starting at 100 keeps these DIDs apart from 0, 1 and 99. A repeated DID would join a lookup
  // instead of taking a place in the queue.
  for (std::size_t i = 0; i < kQueuedPerResolution; ++i) queued.push_back(s.start(numbered_did(100 + i)));
  ASSERT_TRUE(eventually([&] { return s.resolver->stats().queued == kQueuedPerResolution; }));
  auto turned_away = s.resolve(numbered_did(99));
  ASSERT_TRUE(turned_away);
  EXPECT_EQ((*turned_away)->status, ResolveStatus::Error);
  // Set although this DID has not been looked up before: the flag marks an answer given without
  // asking.
  EXPECT_TRUE((*turned_away)->remembered);
  EXPECT_EQ((*turned_away)->detail, fmt::format("not asked: {} lookups wait already", kQueuedPerResolution));
  EXPECT_EQ(since("tessaline_translator_identity_not_asked_total", "queue_full"), 1);

  s.server.release_all();
  for (auto* f : {&running}) EXPECT_EQ((*f->get())->status, ResolveStatus::Ok);
  for (auto& f : queued) EXPECT_EQ((*f.get())->status, ResolveStatus::Ok);
  EXPECT_EQ(s.server.requests(), 1 + kQueuedPerResolution);  // never the dropped one
}

// After a bad signature a DID's document is fetched past the cache once a
// minute at most; the cached one answers meanwhile.
TEST(Resolver, FreshFetchesAreLimitedPerDid) {
  TestClock clock;
  Directory s([&](const std::string& target) { return answer(document(did_of(target))); }, {}, clock.hooks());
  test::MetricsSince since;
  const std::string a = plc_did(0), b = plc_did(1);
  // The plain fetch does not start the minute, so the fresh one right after it goes through. The
  // next is refused at 0 s and at 59 s and allowed at 60 s. The limit is kept per DID, which is
  // why b may fetch while a may not.
  struct Step {
    seconds later;
    std::string did;
    bool fresh;
    std::size_t requests;  // after it
  } steps[] = {{seconds(0), a, false, 1}, {seconds(0), a, true, 2},  {seconds(0), a, true, 2},
               {seconds(0), b, true, 3},  {seconds(59), a, true, 3}, {seconds(1), a, true, 4},
               {seconds(0), a, true, 4}};
  for (const auto& step : steps) {
    clock.advance(step.later);
    auto r = s.resolve(step.did, step.fresh);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->status, ResolveStatus::Ok);
    EXPECT_EQ(s.server.requests(), step.requests);
  }
  // The three limited lookups are not failures: each returned Ok with the cached document.
  EXPECT_EQ(since("tessaline_translator_identity_not_asked_total", "refetch_limited"), 3);
}

// An #identity event's refresh: the document in hand answers until the
// directory does, and then what it says stands.
TEST(Resolver, ARefreshKeepsTheDocumentInHandUntilTheDirectoryAnswers) {
  const std::string did = plc_did(0);
  struct Case {
    std::string name;
    Reply answer;
    std::string key_after;  // empty: no document cached after
    ResolveStatus status_after;
  } cases[] = {
      {"a new key", answer(document(did, "zNew")), "zNew", ResolveStatus::Ok},
      {"no document any more", answer(404, ""), "", ResolveStatus::NotFound},
      {"a failing directory", answer(400, ""), "zOld", ResolveStatus::Ok},
  };
  for (const auto& c : cases) {
    TestClock clock;
    std::atomic<int> turn = 0;
    Directory s([&](const std::string&) {
      // The first request loads the old document; from the second on, the case's own answer is
      // held until released.
      if (turn++ == 0) return answer(document(did, "zOld"));
      return of_kind(Kind::Hold, c.answer.bytes);
    }, {}, clock.hooks());
    ASSERT_EQ((*s.resolve(did))->identity.key_multibase, "zOld");
    // Returns without waiting for the directory, hence the wait for the held request below.
    s.resolver->refresh(did);
    ASSERT_TRUE(eventually([&] { return s.server.held() == 1; })) << c.name;
    // Meanwhile: the old document, and a fresh lookup joins the refresh.
    EXPECT_EQ(s.resolver->cached(did)->identity.key_multibase, "zOld") << c.name;
    auto joined = s.start(did, /*fresh=*/true);
    // The refresh itself is not counted as a waiter, so the 1 is the joined lookup. It has to be
    // there before the release, or it would find the refresh finished and send a request of its
    // own.
    ASSERT_TRUE(eventually([&] { return s.resolver->stats().waiting == 1; })) << c.name;
    s.server.release_all();
    auto r = joined.get();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(s.server.requests(), 2u) << c.name;
    auto cached = s.resolver->cached(did);
    // A 404 is an answer and removes the document, while a 400 says nothing about the DID and
    // leaves the old one in place.
    EXPECT_EQ(cached ? cached->identity.key_multibase : "", c.key_after) << c.name;
    EXPECT_EQ((*s.resolve(did))->status, c.status_after) << c.name;
    // Kept through a failure, the document is asked for again when in hand
    // after the directory's pause; the others are current.
    clock.advance(seconds(1));
    // Besides returning the cached document, in_hand() starts another fetch if the last refresh
    // failed. After the 404 both sides are null.
    EXPECT_EQ(s.resolver->in_hand(did), s.resolver->cached(did)) << c.name;
    bool stale = c.key_after == "zOld";
    ASSERT_TRUE(eventually([&] { return s.server.requests() == (stale ? 3u : 2u); })) << c.name;
    s.server.release_all();
  }
}

TEST(Resolver, MakeRefusesBadSettings) {
  // Never run: make() reports a bad setting through its return value, before any lookup.
  net::io_context io;
  struct Case {
    IdentitySettings settings;
    std::string error;
  } cases[3];
  // Each row changes one field of the default settings, so the error has to come from that field.
  cases[0].settings.plc_url = "plc.directory";
  cases[0].error = "invalid plc_url";
  cases[1].settings.max_concurrent_resolutions = 0;
  cases[1].error = "max_concurrent_resolutions must be at least 1";
  cases[2].settings.tls_ca_file = "/nonexistent/ca.pem";
  // The text after the colon is the reason for the failed load and may differ between systems, so
  // just the start is compared.
  cases[2].error = "cannot load the CA file /nonexistent/ca.pem: ";
  for (const auto& c : cases) {
    auto r = Resolver::make(c.settings, io.get_executor());
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

}  // namespace
}  // namespace tessaline::translator::identity
