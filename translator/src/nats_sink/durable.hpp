// The JetStream sink behind the interface the upstream knows.
#pragma once

#include <memory>  // std::shared_ptr

#include "bus/durable_sink.hpp"
#include "nats_sink/sink.hpp"

namespace tessaline::translator {

// Hands each call on to the shared NatsSink with its arguments and result unchanged, and keeps no
// state of its own beyond the pointer.
class NatsDurableSink final : public DurableSink {
 public:
  // The sink must not be null, as no method checks it; shared ownership keeps it alive as long as
  // this adapter.
  explicit NatsDurableSink(std::shared_ptr<NatsSink> sink) : sink_(std::move(sink)) {}

  void upstream_from(std::optional<std::int64_t> cursor) override { sink_->upstream_from(cursor); }
  std::optional<FirehosePosition> frame_start(std::optional<std::int64_t> seq, std::string_view message) override {
    return sink_->frame_start(seq, message);
  }
  void publish(const Event& e, FirehosePosition p) override { sink_->publish(e, p); }
  void frame_done(std::int64_t seq) override { sink_->frame_done(seq); }
  std::optional<std::int64_t> safe_cursor() const override { return sink_->safe_cursor(); }
  bool full() const override { return sink_->full(); }
  // Returns the sink's own awaitable and is not itself a coroutine.
  boost::asio::awaitable<void> wait_room() override { return sink_->wait_room(); }

 private:
  std::shared_ptr<NatsSink> sink_;
};

}  // namespace tessaline::translator
