// The identity cache on the hot path: every verified frame looks its DID up
// once. Lookups that hit, among the default 100,000 entries, from one and two
// threads at once (one lock for all); and the reading of a DID document, what
// each cold resolution adds to its round trip. Then what an entry costs: in
// memory (heap in use, as the resolver holds it with the verifier's parsed
// key), and on disk in the document store (the file's size, and the time to
// write and read it back).
#include <malloc.h>  // mallinfo2

#include <chrono>      // std::chrono::system_clock
#include <cstddef>     // std::size_t
#include <cstdlib>     // mkdtemp
#include <filesystem>  // std::filesystem
#include <memory>      // std::make_shared
#include <optional>    // std::optional
#include <string>      // std::string
#include <vector>      // std::vector

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "identity/cache.hpp"
#include "identity/did_document.hpp"
#include "identity/document_store.hpp"
#include "identity/resolver.hpp"
#include "tessaline/verify/key.hpp"

namespace {

using namespace tessaline::translator;
using namespace tessaline::translator::identity;

constexpr std::size_t kEntries = 100'000;

std::string did(std::size_t i) { return fmt::format("did:plc:{:0>24}", i); }

const std::string kDocument = R"({"@context":["https://www.w3.org/ns/did/v1","https://w3id.org/security/multikey/v1"],)"
                              R"("id":"did:plc:ewvi7nxzyoun6zhxrhs64oiz","alsoKnownAs":["at://atproto.com"],)"
                              R"("verificationMethod":[{"id":"did:plc:ewvi7nxzyoun6zhxrhs64oiz#atproto",)"
                              R"("type":"Multikey","controller":"did:plc:ewvi7nxzyoun6zhxrhs64oiz",)"
                              R"("publicKeyMultibase":"zQ3shunBKsXixLxKtC5qeSG9E4J5RkGN57im31pcTzbNQnm5w"}],)"
                              R"("service":[{"id":"#atproto_pds","type":"AtprotoPersonalDataServer",)"
                              R"("serviceEndpoint":"https://enoki.us-east.host.bsky.network"}]})";

LruCache<ResolutionPtr>& full_cache() {
  static LruCache<ResolutionPtr> cache(kEntries);
  static const bool filled = [] {
    auto never = SteadyClock::time_point{} + kPracticallyNever;
    for (std::size_t i = 0; i < kEntries; ++i) cache.put(did(i), std::make_shared<Resolution>(), never);
    return true;
  }();
  (void)filled;
  return cache;
}

void BM_CachedLookup(benchmark::State& state) {
  auto& cache = full_cache();
  // Each thread its own stride through the DIDs, as frames from many repos.
  std::vector<std::string> dids;
  for (std::size_t i = 0; i < 4096; ++i) dids.push_back(did((i * 7919 + static_cast<std::size_t>(state.thread_index()) * 13) % kEntries));
  auto now = SteadyClock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(dids[i++ & 4095], now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup)->Threads(1)->Threads(2)->UseRealTime();

void BM_ReadDidDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto r = read_did_document("did:plc:ewvi7nxzyoun6zhxrhs64oiz", kDocument);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDocument.size()));
}
BENCHMARK(BM_ReadDidDocument);

// As the verifier's hook makes it for each document.
struct PreparedKey {
  std::optional<tessaline::verify::PublicKey> key;
  std::string error;
};

// A resolution as the resolver caches it: a did:plc, a Multikey, a handle.
ResolutionPtr resolution(std::size_t i) {
  auto r = std::make_shared<Resolution>();
  r->status = ResolveStatus::Ok;
  r->identity = {did(i), "Multikey", "zQ3shunBKsXixLxKtC5qeSG9E4J5RkGN57im31pcTzbNQnm5w", fmt::format("user{:0>6}.bsky.social", i)};
  auto p = std::make_shared<PreparedKey>();
  p->key = tessaline::verify::PublicKey::from_verification_method(r->identity.key_type, r->identity.key_multibase).value();
  r->prepared = std::move(p);
  return r;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_CacheMemoryPerEntry(benchmark::State& state) {
  double per_entry = 0;
  for (auto _ : state) {
    auto before = heap_in_use();
    {
      LruCache<ResolutionPtr> cache(kEntries);
      auto never = SteadyClock::time_point{} + kPracticallyNever;
      for (std::size_t i = 0; i < kEntries; ++i) cache.put(did(i), resolution(i), never);
      per_entry = static_cast<double>(heap_in_use() - before) / kEntries;
    }
  }
  state.counters["bytes_per_entry"] = per_entry;
}
BENCHMARK(BM_CacheMemoryPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DocumentStoreOnDisk(benchmark::State& state) {
  char tmpl[] = "/tmp/tessaline-identity-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/ids";
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  double bytes = 0, write_us = 0, read_us = 0;
  for (auto _ : state) {
    auto store = DocumentStore::open(path, kEntries, 86'400).value();
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kEntries; ++i) {
      (void)store->store(did(i), resolution(i)->identity, now);
      if (i % 1024 == 1023) (void)store->flush(now);  // the writer's batches
    }
    (void)store->flush(now);
    auto t1 = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (std::size_t i = 0; i < kEntries; ++i) found += store->load(did((i * 7919) % kEntries), now).value().has_value();
    auto t2 = std::chrono::steady_clock::now();
    if (found != kEntries) state.SkipWithError("entries missing");
    bytes = static_cast<double>(std::filesystem::file_size(path)) / kEntries;
    write_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / kEntries;
    read_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / kEntries;
  }
  std::filesystem::remove_all(dir);
  state.counters["file_bytes_per_entry"] = bytes;
  state.counters["write_us_per_entry"] = write_us;
  state.counters["load_us"] = read_us;
}
BENCHMARK(BM_DocumentStoreOnDisk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
