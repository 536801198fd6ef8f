// The identity cache on the hot path: every verified frame looks its DID up
// once. Lookups that hit, among the default 100,000 entries, from one and two
// threads at once (one lock for all); and the reading of a DID document, what
// each cold resolution adds to its round trip.
#include <cstddef>  // std::size_t
#include <memory>   // std::make_shared
#include <string>   // std::string
#include <vector>   // std::vector

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "identity/cache.hpp"
#include "identity/did_document.hpp"
#include "identity/resolver.hpp"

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

}  // namespace

BENCHMARK_MAIN();
