// Decodes every frame of the bench-10k corpus, its events' JSON texts
// written as it reads, on one thread, as the service and tessaline-decode
// do: one DecodedFrame reused from frame to frame. Reports frames/s, input
// bytes/s, events/s and heap allocations per frame.
#include <cstring>    // std::memcpy
#include <string>     // std::string
#include <vector>     // std::vector

#include <benchmark/benchmark.h>

#include "allocations.hpp"
#include "corpus.hpp"
#include "tessaline/decode/frame.hpp"

namespace {

using tessaline::bench::Corpus;
using tessaline::bench::corpus;

void report(benchmark::State& state, std::uint64_t frames, std::uint64_t bytes, std::uint64_t events,
            std::uint64_t allocations) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The whole path a frame takes before a subscriber: decode, JSON text
// included, then each event's text copied out, as the bus copies it into
// the frame it hands on. With `receive`, each message is first copied into
// a receive buffer, as the WebSocket read does, and decoded from there
// while it is hot.
void decode_and_copy(benchmark::State& state, bool receive) {
  const Corpus& c = corpus();
  tessaline::DecodedFrame frame;
  std::string out;
  out.reserve(1 << 16);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t frames = 0, events = 0, bytes = 0;
  std::uint64_t before = tessaline::bench::allocations;
  for (auto _ : state) {
    for (tessaline::Bytes f : c.frames) {
      if (receive) {
        if (f.size() > buffer.size()) buffer.resize(f.size());
        std::memcpy(buffer.data(), f.data(), f.size());
        f = tessaline::Bytes(buffer.data(), f.size());
      }
      if (!tessaline::decode_frame(f, 1714000000123456, frame)) state.SkipWithError("a frame failed to decode");
      for (const auto& e : frame.events) {
        out.assign(e.json);
        benchmark::DoNotOptimize(out.data());
      }
      events += frame.events.size();
    }
    frames += c.frames.size();
    bytes += c.bytes;
  }
  report(state, frames, bytes, events, tessaline::bench::allocations - before);
}

void BM_DecodeAndEncode(benchmark::State& state) { decode_and_copy(state, false); }
// Frames per CPU-second; and in real time, to compare with whole-process figures.
BENCHMARK(BM_DecodeAndEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveDecodeAndEncode(benchmark::State& state) { decode_and_copy(state, true); }
BENCHMARK(BM_ReceiveDecodeAndEncode)->Unit(benchmark::kMillisecond);

// Decoding alone, texts included, each frame into a new DecodedFrame: what
// a caller that keeps none pays.
void BM_DecodeFresh(benchmark::State& state) {
  const Corpus& c = corpus();
  std::uint64_t frames = 0, events = 0, bytes = 0;
  std::uint64_t before = tessaline::bench::allocations;
  for (auto _ : state) {
    for (tessaline::Bytes f : c.frames) {
      auto frame = tessaline::decode_frame(f, 1714000000123456);
      events += frame->events.size();
      benchmark::DoNotOptimize(frame);
    }
    frames += c.frames.size();
    bytes += c.bytes;
  }
  report(state, frames, bytes, events, tessaline::bench::allocations - before);
}
BENCHMARK(BM_DecodeFresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
