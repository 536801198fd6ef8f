// A session whose frames wait for a check: verdicts that come out of order
// and from another thread still let events leave in the relay's order,
// refused frames emit nothing, and the cursor passes both.
#include <filesystem>  // std::filesystem
#include <mutex>       // std::mutex
#include <regex>       // std::regex_replace
#include <thread>      // std::thread

#include <boost/asio/use_future.hpp>

#include "bus/frame_check.hpp"
#include "session_peer.hpp"
#include "upstream/cursor.hpp"

namespace tessaline::translator {
namespace {

using namespace peer_test;

// Holds every commit's verdict and gives them in batches, last first, from
// its own thread. Refuses the commits whose seq is a multiple of three.
class ScramblingCheck final : public FrameCheck {
 public:
  ScramblingCheck() : thread_([this] { run(); }) {}
  ~ScramblingCheck() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }

  Ticket start(const DecodedFrame& frame, Done done) override {
    if (frame.frame_type != FrameType::Commit) return nullptr;
    std::lock_guard lock(mu_);
    started_.push_back(frame.seq.value_or(-1));
    auto verdict = std::make_shared<bool>(frame.seq.value_or(0) % 3 != 0);
    held_.push_back({std::move(done), &frame, frame.events.size()});
    return verdict;
  }
  bool pass(const DecodedFrame& frame, const Ticket& ticket) override {
    // In order: each frame after the one before it.
    if (frame.seq) {
      if (last_passed_ && *frame.seq <= *last_passed_) ordered_ = false;
      last_passed_ = frame.seq;
    }
    return !ticket || *static_cast<const bool*>(ticket.get());
  }
  bool flush() override {
    ++flushes_;
    return true;
  }
  bool passed_in_order() const { return ordered_; }
  int flushes() const { return flushes_; }

  std::vector<std::int64_t> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  bool frames_intact() {
    std::lock_guard lock(mu_);
    return intact_;
  }

 private:
  struct Held {
    Done done;
    const DecodedFrame* frame;
    std::size_t events;
  };

  void run() {
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      std::vector<Held> batch;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        batch.swap(held_);
      }
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        // The frame must still be as it was started.
        if (it->frame->events.size() != it->events) {
          std::lock_guard lock(mu_);
          intact_ = false;
        }
        it->done();
      }
    }
  }

  std::mutex mu_;
  std::vector<Held> held_;
  std::vector<std::int64_t> started_;
  bool stop_ = false;
  bool intact_ = true;
  // pass()'s, on the session's thread:
  bool ordered_ = true;
  std::optional<std::int64_t> last_passed_;
  int flushes_ = 0;
  std::thread thread_;
};

std::string without_time(const std::string& json) {
  static const std::regex kTime("\"time_us\":[0-9]+");
  return std::regex_replace(json, kTime, "\"time_us\":0");
}

TEST(SessionCheck, VerdictsOutOfOrderLeaveInOrder) {
  auto messages = test::corpus_messages("pds-small.bin");
  // What must come out: every frame's events but those of refused commits.
  std::vector<std::string> want;
  std::int64_t last_seq = 0;
  std::size_t commits = 0;
  for (const auto& m : messages) {
    auto f = decode_frame(as_bytes(m), 0);
    if (!f) continue;
    if (f->seq) last_seq = std::max(last_seq, *f->seq);
    if (f->frame_type == FrameType::Commit) ++commits;
    if (f->frame_type == FrameType::Commit && f->seq.value_or(0) % 3 == 0) continue;
    for (const Event& e : f->events) want.push_back(without_time(std::string(e.json)));
  }
  Peer peer([&](PeerWs& ws) -> net::awaitable<void> {
    for (const auto& m : messages) co_await ws.write(m, true);
    // Closed at once: frames still being checked are finished all the same.
    co_await ws.close(websocket::close_reason(websocket::close_code::normal));
  });
  char dir[] = "/tmp/tessaline-session-XXXXXX";
  std::string cursor = std::string(::mkdtemp(dir)) + "/cursor";
  ScramblingCheck check;
  auto bus = make_event_bus(100'000).value();
  WantedSet wanted;
  net::io_context io;
  auto url = fmt::format("ws://127.0.0.1:{}/xrpc/com.atproto.sync.subscribeRepos", peer.port());
  auto f = net::co_spawn(io, run_session(url, cursor, wanted, bus.first, 3600, {}, {nullptr, nullptr, &check}),
                         net::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (Received e = bus.second.try_recv(); e.status == Received::Status::Event; e = bus.second.try_recv())
    got.push_back(without_time(std::string(e.event.json())));
  auto started = check.started();
  EXPECT_EQ(started.size(), commits);
  EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
  EXPECT_TRUE(check.frames_intact());
  EXPECT_GT(check.flushes(), 0);
  EXPECT_TRUE(check.passed_in_order());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got, want);
  auto saved = load_cursor(cursor);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, last_seq);
  std::filesystem::remove_all(std::filesystem::path(cursor).parent_path());
}

// Cannot keep what the frames from seq `from` on change until it has been
// asked `attempts` more times, and holds all it may meanwhile.
class FailingKeep final : public FrameCheck {
 public:
  FailingKeep(std::int64_t from, int attempts) : from_(from), attempts_(attempts) {}

  Ticket start(const DecodedFrame&, Done) override { return nullptr; }
  bool pass(const DecodedFrame& frame, const Ticket&) override {
    if (frame.seq && *frame.seq >= from_ && !first_unkept_) {
      failing_ = true;
      first_unkept_ = frame.seq;
    }
    if (failing_) ++passed_while_failing_;
    return true;
  }
  bool flush() override {
    if (failing_ && attempts_-- > 0) return false;
    failing_ = false;
    return true;
  }
  bool full() const override { return failing_; }
  void cursor_saved(std::int64_t seq) override {
    if (failing_ && seq >= *first_unkept_) saved_past_ = true;
    last_saved_ = seq;
  }

  std::int64_t from_;
  int attempts_;
  bool failing_ = false;
  std::optional<std::int64_t> first_unkept_;
  int passed_while_failing_ = 0;
  bool saved_past_ = false;
  std::optional<std::int64_t> last_saved_;
};

// A check that cannot keep what frames changed (the verifier's state on a
// full disk): the cursor stays before them, the reader waits while the
// check holds all it may, and all goes on once it keeps them.
TEST(SessionCheck, TheCursorWaitsForWhatTheCheckCannotKeep) {
  auto messages = test::corpus_messages("pds-small.bin");
  messages.resize(40);  // each written to the cursor
  std::vector<std::int64_t> seqs;
  for (const auto& m : messages)
    if (auto f = decode_frame(as_bytes(m), 0); f && f->seq) seqs.push_back(*f->seq);
  ASSERT_GT(seqs.size(), 20u);
  Peer peer([&](PeerWs& ws) -> net::awaitable<void> {
    for (const auto& m : messages) co_await ws.write(m, true);
    co_await ws.close(websocket::close_reason(websocket::close_code::normal));
  });
  test::TempDir dir;
  std::string cursor = dir.path() + "/cursor";
  FailingKeep check(seqs[10], 2);
  auto bus = make_event_bus(100'000).value();
  WantedSet wanted;
  net::io_context io;
  auto url = fmt::format("ws://127.0.0.1:{}/xrpc/com.atproto.sync.subscribeRepos", peer.port());
  // The cursor written after every message.
  auto f = net::co_spawn(io, run_session(url, cursor, wanted, bus.first, 0, {}, {nullptr, nullptr, &check}),
                         net::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(check.saved_past_);
  EXPECT_EQ(check.passed_while_failing_, 1);  // no frame read behind it meanwhile
  EXPECT_EQ(check.attempts_, -1);  // asked again until it kept them
  auto saved = load_cursor(cursor);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, seqs.back());
  EXPECT_EQ(check.last_saved_, seqs.back());
}

}  // namespace
}  // namespace tessaline::translator
