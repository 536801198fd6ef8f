/*
 * Tests the path from an upstream firehose connection to the saved cursor, piece by piece. The
 * cursor tests write real files in a throwaway directory and inject system call failures through a
 * replaced call table. The supervisor tests are tables for reconnect waits and URLs. The session
 * tests feed recorded frames to a SessionState, wake the bus, drain the receiver, then compare
 * events, metrics and log lines with the corpus's own listings. Metrics and the captured log are
 * shared by the whole process, so a test that checks them takes its baseline or clears the log
 * before its first frame.
 */
#include <fcntl.h>     // open
#include <sys/stat.h>  // chmod
#include <unistd.h>    // unlink

#include <filesystem>  // std::filesystem

#include <cstring>  // std::memcpy
#include <map>      // std::map

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "metrics_since.hpp"
#include "support.hpp"
#include "bus/durable_sink.hpp"
#include "upstream/cursor.hpp"
#include "upstream/session.hpp"
#include "upstream/ws_client.hpp"
#include "upstream/supervisor.hpp"

namespace tessaline::translator {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::read_file;
using test::shared_path;

// Owns a fresh directory and deletes it with its contents when the test's scope ends, also when a
// failed ASSERT returns early. Declare it before whatever holds paths under it.
class TempDir {
 public:
  TempDir() {
    // A writable array, not a pointer to a literal: mkdtemp overwrites the X characters in place
    // with the name it picked.
    char tmpl[] = "/tmp/tessaline-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  // A plain join with one slash, nothing normalised. An empty rel gives the path with a trailing
  // slash, which still names the directory itself; the load test uses that to read a directory as
  // if it were a file.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes the bytes as given, so invalid UTF-8 gets to disk unchanged, and replaces earlier
// content. It goes around save_cursor on purpose of the cases that save_cursor would never write.
void write_text(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// ---- Cursor file ------------------------------------------------------------------

TEST(Cursor, TemporaryFileNames) {
  // Only the last extension of the file name gives way to ".cursor.tmp": x.tar.gz becomes
  // x.tar.cursor.tmp. A leading dot does not start an extension, so .cursor keeps its whole name,
  // and a dot in a directory name (a.b/c) is left alone. The temporary file thus stays in the
  // target's directory, where a rename does not cross file systems.
  struct Case {
    std::string path, tmp;
  } cases[] = {
      {"cursor", "cursor.cursor.tmp"},         {"state/state.txt", "state/state.cursor.tmp"},
      {"/a/.cursor", "/a/.cursor.cursor.tmp"}, {"a.b/c", "a.b/c.cursor.tmp"},
      {"x.tar.gz", "x.tar.cursor.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_cursor_path(c.path), c.tmp) << c.path;
}

TEST(Cursor, SavedTextReadsBack) {
  TempDir dir;
  std::string path = dir / "new/deeper/cursor";  // the chain is created
  // The same path is saved again and again, and "0" after "42" is a shorter text over a longer
  // one: a byte left from the previous value would show in the exact comparison. The two limits
  // check that no digit is lost at either end of the range.
  for (std::int64_t v : {std::int64_t{42}, std::int64_t{0}, std::int64_t{-7}, INT64_MAX, INT64_MIN}) {
    ASSERT_TRUE(save_cursor(path, v));
    EXPECT_EQ(read_file(path), fmt::format("{}\n", v));
    EXPECT_EQ(load_cursor(path).value(), v);
  }
  // The temporary file has become the cursor file by now; one still there would mean that the
  // value was copied, or left behind.
  EXPECT_FALSE(fs::exists(temp_cursor_path(path)));
}

TEST(Cursor, LoadAcceptsMoreThanSaveWrites) {
  TempDir dir;
  std::string path = dir / "cursor";
  struct Case {
    std::string text;
    // Empty together with an empty error means a blank file: loading succeeds and reports that
    // there is no cursor, which is distinct from a failure.
    std::optional<std::int64_t> value;
    std::string error;
  } cases[] = {
      {"  123 \n\n", 123, ""},
      {"+123", 123, ""},
      {"0042", 42, ""},
      {"\t-5\r\n", -5, ""},
      {"\xC2\xA0" "9\xE3\x80\x80", 9, ""},  // Unicode spaces around
      {"", std::nullopt, ""},
      {" \n\t ", std::nullopt, ""},
      {"12a", std::nullopt, "invalid digit found in string"},
      {"1 2", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"\xFF" "1", std::nullopt, "stream did not contain valid UTF-8"},
      {std::string(kMaxCursorFileBytes - 1, ' ') + "7", 7, ""},
      {std::string(kMaxCursorFileBytes, ' ') + "7", std::nullopt, "the cursor file is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    auto r = load_cursor(path);
    // The size rows sit on either side of the limit: 65535 spaces and a digit make exactly 65536
    // bytes and load as 7, one more space is refused, though the number itself would be just as
    // readable.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // A missing file is no error but "no cursor yet", as on a first start. A path that exists and
  // cannot be read as a file is an error.
  EXPECT_EQ(load_cursor(dir / "absent").value(), std::nullopt);
  EXPECT_EQ(load_cursor(dir / "").error().message(), "Is a directory (os error 21)");
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a" and name an ordinary missing file.
  EXPECT_EQ(load_cursor(std::string("a\0b", 3)).error().message(), "file name contained an unexpected NUL byte");
}

// Fails the chosen call once with the chosen errno.
struct Faults {
  // Name of the call to fail next, empty when none is. It is static, like the rest, because the
  // lambdas in faulty_sys capture nothing and have no other way to reach it.
  static inline std::string which;
  static inline int err = 0;
  static inline int fsync_calls = 0;
  static bool hit(std::string_view call) {
    if (which != call) return false;
    // Disarmed before the failure is reported, so a retry reaches the real call. Without this the
    // EINTR case would fail on each repeat and never finish.
    which.clear();
    errno = err;
    return true;
  }
};

// The real call table with four entries wrapped. Each wrapper asks Faults by name and otherwise
// passes its arguments through, so a save with nothing armed behaves as in production.
CursorSys faulty_sys() {
  CursorSys s = real_cursor_sys();
  s.write = [](int fd, const void* d, std::size_t n) -> ssize_t {
    if (Faults::hit("write")) return -1;
    // One byte is really written and 1 returned, so this is a success with a short count, not an
    // error; the errno set by hit plays no part.
    if (Faults::hit("short")) return ::write(fd, d, 1);  // short writes are continued
    return ::write(fd, d, n);
  };
  s.fsync = [](int fd) {
    ++Faults::fsync_calls;
    return Faults::hit("fsync") ? -1 : ::fsync(fd);
  };
  s.rename = [](const char* a, const char* b) { return Faults::hit("rename") ? -1 : std::rename(a, b); };
  s.open = [](const char* p, int f, mode_t m) { return Faults::hit("open") ? -1 : ::open(p, f, m); };
  return s;
}

TEST(Cursor, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir / "cursor";
  ASSERT_TRUE(save_cursor(path, 1));
  CursorSys sys = faulty_sys();
  struct Case {
    std::string call;
    int err;
    std::string message;
  } cases[] = {
      {"open", EACCES, "Permission denied (os error 13)"},
      {"write", ENOSPC, "No space left on device (os error 28)"},
      {"fsync", EIO, "Input/output error (os error 5)"},
      {"rename", EXDEV, "Invalid cross-device link (os error 18)"},
  };
  // Every row tries to put 2 over a file that holds 1, failing one stage further along: opening,
  // writing, syncing, renaming. Since the target is only replaced by the rename, "1\n" must
  // survive each of them.
  for (const auto& c : cases) {
    Faults::which = c.call;
    Faults::err = c.err;
    auto r = save_cursor(path, 2, sys);
    ASSERT_FALSE(r) << c.call;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(read_file(path), "1\n") << c.call;
  }
  // An interrupted fsync is repeated; a short write is continued.
  Faults::which = "fsync";
  Faults::err = EINTR;
  // The rows above have already passed through the counted fsync, so the count starts afresh here:
  // one interrupted call and its repeat make 2.
  Faults::fsync_calls = 0;
  ASSERT_TRUE(save_cursor(path, 3, sys));
  EXPECT_EQ(Faults::fsync_calls, 2);
  Faults::which = "short";
  // "1234\n" is five bytes: the first write takes only "1", and "234\n" has to follow from the
  // right offset for the text to come out whole.
  ASSERT_TRUE(save_cursor(path, 1234, sys));
  EXPECT_EQ(read_file(path), "1234\n");
}

TEST(Cursor, PathsThatCannotHoldAFile) {
  TempDir dir;
  write_text(dir / "plain", "x");
  // A regular file stands where the parent directory would have to be made, so the save fails
  // while creating the chain, before any temporary file.
  EXPECT_EQ(save_cursor(dir / "plain/cursor", 1).error().message(), "File exists (os error 17)");
  fs::create_directory(dir / "adir");
  EXPECT_EQ(save_cursor(dir / "adir", 1).error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
}

// ---- Supervisor --------------------------------------------------------------------

TEST(Supervisor, BackoffSequences) {
  // One row is a run of sessions. The second row traced: waits of 500, 1000 and 2000, the third
  // session ends clean, so the wait falls back to 500, then 1000 after the next failure, and the
  // clean fifth session brings 500 again. The other rows hold the edges: a minimum of 0 stays 0
  // when doubled, a minimum above the maximum is used once before the cap applies, and doubling
  // 2^63 must stop at the cap, not wrap to 0.
  struct Case {
    std::uint64_t min, max;
    std::vector<bool> clean;  // how each session ended
    std::vector<std::uint64_t> waits;
  } cases[] = {
      {500, 30000, {false, false, false, false, false, false, false, false},
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      // A clean end shortens the wait after the next session, not its own.
      {500, 30000, {false, false, true, false, true, true}, {500, 1000, 2000, 500, 1000, 500}},
      {0, 30000, {false, false, true}, {0, 0, 0}},
      {1000, 300, {false, false, true, false}, {1000, 300, 300, 1000}},
      {UINT64_MAX / 2 + 1, UINT64_MAX - 1, {false, false}, {UINT64_MAX / 2 + 1, UINT64_MAX - 1}},
  };
  for (const auto& c : cases) {
    Backoff b(c.min, c.max);
    std::vector<std::uint64_t> waits;
    for (bool clean : c.clean) {
      // The wait is read before after_wait is told how the session ended; the other order would
      // shift the whole sequence by one.
      waits.push_back(b.current());
      b.after_wait(clean);
    }
    EXPECT_EQ(waits, c.waits) << c.min << " " << c.max;
  }
}

// No cursor leaves the URL untouched, while 0 and negative numbers are sent like other values. The
// separator depends on whether the URL already has a '?'.
TEST(Supervisor, ConnectionUrls) {
  EXPECT_EQ(connection_url("wss://h/x", std::nullopt), "wss://h/x");
  EXPECT_EQ(connection_url("wss://h/x", 42), "wss://h/x?cursor=42");
  EXPECT_EQ(connection_url("wss://h/x?a=1", -3), "wss://h/x?a=1&cursor=-3");
  EXPECT_EQ(connection_url("wss://h/x#frag?", 0), "wss://h/x#frag?&cursor=0");
}

TEST(Supervisor, WebSocketUrls) {
  struct Case {
    std::string url;
    bool tls;
    // host is what to connect to, without the brackets of an IPv6 address; host_header keeps them,
    // and the port when the URL gives an unusual one. port falls back to 443 or 80 by scheme.
    // target is never empty: a missing path becomes "/", and the fragment is dropped. Rows with an
    // error leave these fields blank, as they are not compared.
    std::string host, port, host_header, target, error;
  } cases[] = {
      {"wss://bsky.network/xrpc/x?cursor=1", true, "bsky.network", "443", "bsky.network", "/xrpc/x?cursor=1", ""},
      {"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/", ""},
      {"WS://[::1]:9/p#frag", false, "::1", "9", "[::1]:9", "/p", ""},
      {"ws://user@h?q", false, "h", "80", "h", "/?q", ""},
      {"http://h/", false, "", "", "", "", "URL error: URL scheme not supported"},
      {"ws:///x", false, "", "", "", "", "URL error: No host name in the URL"},
      {"ws://h:99999/", false, "", "", "", "", "URL error: invalid port number"},
      {"nothing", false, "", "", "", "", "URL error: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto u = parse_ws_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(u) << c.url;
      EXPECT_EQ(u.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
  }
}

// ---- Session state -------------------------------------------------------------------

using test::corpus_messages;

struct Captured {
  std::vector<std::string> lines;
};

// Installs a sink that collects lines from "debug" up and hands back the collection, emptied. The
// sink stays installed after the test that asked for it, hence the static storage: a line logged
// later still has somewhere to go.
Captured& capture_logs() {
  static Captured c;
  c.lines.clear();
  std::vector<std::string> warnings;
  log::install(log::choose_options(nullptr, "debug", "pretty", "1", warnings), [](std::string_view line) {
    c.lines.emplace_back(line);
    return true;
  });
  return c;
}

TEST(Session, FramesBecomeEventsAndMetrics) {
  auto& logs = capture_logs();
  TempDir dir;
  std::string cursor = dir / "cursor";
  auto bus = make_event_bus(100000).value();
  WantedSet wanted;
  // Made before the first frame, so that the exact counts below cover this test's frames and not
  // those of tests run earlier in the process.
  test::MetricsSince since;
  SessionState s(cursor, wanted, bus.first, 3600, SessionState::Clock::now());
  for (const auto& m : corpus_messages("pds-small.bin")) ASSERT_TRUE(s.on_binary(bytes_of(m), 7));
  bus.first.wake();  // the session's batcher does this
  std::vector<std::string> published;
  for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv())
    published.emplace_back(r.event.json());
  // The corpus's expected output, with the receive time given here.
  std::string expected = read_file(shared_path("corpora/pds-small.expected"));
  std::vector<std::string> want;
  std::size_t frames = 0, commit_frames = 0, json_lines = 0;
  std::int64_t last_seq = 0;
  for (std::size_t at = 0; at < expected.size();) {
    // Relies on each line of the listing, the last included, ending in a newline.
    std::size_t nl = expected.find('\n', at);
    std::string_view line(expected.data() + at, nl - at);
    if (line.starts_with("#frame ")) {
      ++frames;
      commit_frames += line.starts_with("#frame commit ");
      // The last word of a "#frame" line is the frame's seq, or "none". The last number met is
      // what the session must report at the end.
      auto seq = line.substr(line.rfind(' ') + 1);
      if (seq != "none") last_seq = std::stoll(std::string(seq));
    } else if (!line.starts_with("#")) {
      ++json_lines;
      std::string json(line);
      // 10 is the length of "time_us": with its quotes and colon, so t points at the value. It is
      // replaced up to the next comma by 7, the receive time passed to on_binary above.
      auto t = json.find("\"time_us\":") + 10;
      json.replace(t, json.find(',', t) - t, "7");
      want.push_back(std::move(json));
    }
    at = nl + 1;
  }
  EXPECT_EQ(published, want);
  EXPECT_EQ(s.last_seq(), last_seq);
  EXPECT_EQ(metrics::cursor_seq().get(), last_seq);
  EXPECT_EQ(since("tessaline_translator_events_received_total", "commit"), std::int64_t(commit_frames));
  EXPECT_EQ(since.total("tessaline_translator_events_received_total"), std::int64_t(frames));
  EXPECT_EQ(since.total("tessaline_translator_events_emitted_total"), std::int64_t(json_lines));
  EXPECT_FALSE(fs::exists(cursor));  // no flush interval has passed
  s.final_flush();
  EXPECT_EQ(load_cursor(cursor).value(), last_seq);
  // The log takes DEBUG too, so this also shows that a successful final_flush is silent, whereas
  // flush_check logs each cursor it writes.
  EXPECT_TRUE(logs.lines.empty());
}

// The durable sink as the session sees it: it records what it is given and
// answers as the test sets it.
class RecordingSink final : public DurableSink {
 public:
  std::vector<std::pair<std::string, FirehosePosition>> events;
  std::vector<std::int64_t> frames_done;
  // Set by the test: frames with a seq up to seen_upto are refused as already held, and safe is
  // what safe_cursor answers.
  std::optional<std::int64_t> seen_upto, safe;

  void upstream_from(std::optional<std::int64_t>) override {}
  std::optional<FirehosePosition> frame_start(std::optional<std::int64_t> seq, std::string_view) override {
    if (seq && seen_upto && *seq <= *seen_upto) return std::nullopt;
    if (seq) return FirehosePosition{*seq, 0};
    // A frame without a seq is placed right after the last event, so positions keep rising: after
    // {50, 0} it gets {50, 1}.
    return events.empty() ? FirehosePosition{} : FirehosePosition{events.back().second.seq, events.back().second.index + 1};
  }
  void publish(const Event& e, FirehosePosition p) override { events.emplace_back(std::string(e.json), p); }
  void frame_done(std::int64_t seq) override { frames_done.push_back(seq); }
  std::optional<std::int64_t> safe_cursor() const override { return safe; }
  bool full() const override { return false; }
  boost::asio::awaitable<void> wait_room() override { co_return; }
};

TEST(Session, TheDurableSinkGetsWhatSubscribersGetAndBoundsTheCursor) {
  TempDir dir;
  std::string cursor = dir / "cursor";
  auto bus = make_event_bus(100000).value();
  WantedSet wanted;
  RecordingSink sink;
  auto messages = corpus_messages("pds-small.bin");
  SessionState s(cursor, wanted, bus.first, 3600, SessionState::Clock::now(), &sink);
  for (const auto& m : messages) (void)s.on_binary(bytes_of(m), 1);
  bus.first.wake();
  std::vector<std::string> subscribers;
  for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv())
    subscribers.emplace_back(r.event.json());
  ASSERT_FALSE(subscribers.empty());
  ASSERT_EQ(sink.events.size(), subscribers.size());
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    EXPECT_EQ(sink.events[i].first, subscribers[i]);
    // Firehose order: the message ids the stream deduplicates on.
    if (i > 0) EXPECT_LT(sink.events[i - 1].second, sink.events[i].second);
  }
  ASSERT_FALSE(sink.frames_done.empty());
  EXPECT_EQ(sink.frames_done.back(), s.last_seq());

  // The cursor saved is the sink's, never past the last frame.
  sink.safe = sink.frames_done.front();
  // The first frame done lies behind the session's last seq, so the saved value shows which of the
  // two final_flush used.
  s.final_flush();
  EXPECT_EQ(load_cursor(cursor).value(), sink.frames_done.front());

  // Frames the sink already has (a replay after a reconnect) go to neither.
  sink.seen_upto = s.last_seq();
  std::size_t before = sink.events.size();
  // A second session on the same bus and sink stands for the reconnect. It starts with no seq of
  // its own, so only the sink's refusal in frame_start keeps the replay from subscribers.
  SessionState again(cursor, wanted, bus.first, 3600, SessionState::Clock::now(), &sink);
  for (const auto& m : messages) (void)again.on_binary(bytes_of(m), 1);
  bus.first.wake();
  EXPECT_EQ(sink.events.size(), before);
  EXPECT_EQ(bus.second.try_recv().status, Received::Status::Empty);
}

TEST(Session, CollectionFilterAndMalformedFrames) {
  auto& logs = capture_logs();
  TempDir dir;
  std::string cursor = dir / "cursor";
  auto bus = make_event_bus(100000).value();
  // The same collection twice, which must not make an event come out twice.
  WantedSet wanted{"app.bsky.feed.like", "app.bsky.feed.like"};
  test::MetricsSince since;
  SessionState s(cursor, wanted, bus.first, 3600, SessionState::Clock::now());
  auto messages = corpus_messages("synth-small.bin");
  std::uint64_t ended = 0;  // error frames end a session; here the state just goes on
  // Counts the frames that on_binary answers with an error. Other malformed frames are counted and
  // logged but leave the session usable, so this total must equal the upstream_error class alone.
  for (const auto& m : messages) ended += !s.on_binary(bytes_of(m), 1);
  std::uint64_t kinds[3] = {};
  bus.first.wake();
  for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv()) {
    auto json = r.event.json();
    int kind = json.find("\"kind\":\"commit\"") != json.npos     ? 0
               : json.find("\"kind\":\"identity\"") != json.npos ? 1
                                                                   : 2;
    // The collection filter applies to commits only; identity and account events pass whatever the
    // list says.
    if (kind == 0) EXPECT_NE(json.find("\"collection\":\"app.bsky.feed.like\""), json.npos) << json;
    ++kinds[kind];
  }
  EXPECT_GT(kinds[0], 0u);
  EXPECT_EQ(since("tessaline_translator_events_emitted_total", "commit"), std::int64_t(kinds[0]));
  EXPECT_EQ(since("tessaline_translator_events_emitted_total", "identity"), std::int64_t(kinds[1]));
  EXPECT_EQ(since("tessaline_translator_events_emitted_total", "account"), std::int64_t(kinds[2]));
  EXPECT_GT(since("tessaline_translator_events_dropped_total", "translator_filter"), 0);
  // Every malformed frame of the corpus is counted by class and logged at DEBUG.
  std::string manifest = read_file(shared_path("corpora/synth-small.manifest"));
  std::map<std::string, std::uint64_t> want;
  // 7 is the length of "#error "; the class name runs from there to the next blank or line end.
  for (std::size_t at = manifest.find("#error "); at != std::string::npos; at = manifest.find("#error ", at + 1)) {
    std::size_t end = manifest.find_first_of(" \t\n", at + 7);
    ++want[manifest.substr(at + 7, end - at - 7)];
  }
  std::uint64_t total = 0;
  for (const auto& [cls, n] : want) {
    EXPECT_EQ(since("tessaline_translator_parse_errors_total", cls), std::int64_t(n)) << cls;
    total += n;
  }
  EXPECT_EQ(ended, want["upstream_error"]);
  // Error frames are logged at WARN, the rest at DEBUG.
  EXPECT_EQ(logs.lines.size(), total);
  ASSERT_FALSE(logs.lines.empty());
  EXPECT_NE(logs.lines[0].find(" DEBUG tessaline_translator::upstream: parse error err="), std::string::npos);
}

// wanted_dids takes every kind of event of the listed DIDs, commits still
// through the collection filter, and nothing of any other DID.
TEST(Session, WantedDidsTakeEveryKindOfTheirs) {
  const std::string a = "did:plc:jofis5ddcqa5f6fdfjsdsv66", b = "did:plc:3hcxliw5tzh3dnn3dbkz6yye";
  struct Case {
    std::vector<std::string> dids, collections;
    int commits, identities, accounts;  // counted in pds-small.expected
  } cases[] = {
      {{a}, {}, 3, 2, 7},
      {{a}, {"app.bsky.feed.post"}, 1, 2, 7},
      {{a, b}, {"app.bsky.graph.*"}, 2, 4, 14},
  };
  auto messages = corpus_messages("pds-small.bin");
  for (const auto& c : cases) {
    auto bus = make_event_bus(100000).value();
    // WantedSet takes the collections first and the DIDs second, the reverse of the order in Case.
    WantedSet wanted(c.collections, c.dids);
    SessionState s("/nonexistent/cursor", wanted, bus.first, 3600, SessionState::Clock::now());
    for (const auto& m : messages) ASSERT_TRUE(s.on_binary(bytes_of(m), 1));
    int counts[3] = {};
    bus.first.wake();
    for (Received r = bus.second.try_recv(); r.status == Received::Status::Event; r = bus.second.try_recv()) {
      auto json = std::string(r.event.json());
      bool ours = false;
      for (const auto& d : c.dids) ours = ours || json.starts_with("{\"did\":\"" + d + "\"");
      EXPECT_TRUE(ours) << json;
      ++counts[json.find("\"kind\":\"commit\"") != json.npos     ? 0
               : json.find("\"kind\":\"identity\"") != json.npos ? 1
                                                                   : 2];
    }
    std::string name = fmt::format("{} DIDs, collections [{}]", c.dids.size(), fmt::join(c.collections, ","));
    // Comparing the first two rows shows what the collection filter touches: commits fall from 3
    // to 1, identities and accounts stay at 2 and 7.
    EXPECT_EQ(counts[0], c.commits) << name;
    EXPECT_EQ(counts[1], c.identities) << name;
    EXPECT_EQ(counts[2], c.accounts) << name;
  }
}

// "app.bsky.feed" is an NSID, so it is taken, and passes no commit of the
// feed collections: one WARN names it and the prefix meant.
TEST(Session, AnEntryThatOnlyMatchesAsAPrefixIsReportedOnce) {
  auto& logs = capture_logs();
  auto bus = make_event_bus(100000).value();
  const std::vector<std::string> entries = {"app.bsky.feed"};
  WantedSet wanted(entries);
  // Built from the same entries as the filter, since it judges those entries by the commits that
  // go by.
  PrefixWatch watch(entries, 5);
  test::MetricsSince since;
  SessionState s("/nonexistent/cursor", wanted, bus.first, 3600, SessionState::Clock::now(), nullptr, &watch);
  for (const auto& m : corpus_messages("pds-small.bin")) ASSERT_TRUE(s.on_binary(bytes_of(m), 1));
  EXPECT_EQ(since("tessaline_translator_events_emitted_total", "commit"), 0);
  EXPECT_GT(since("tessaline_translator_events_dropped_total", "translator_filter"), 5);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].ends_with(
      " WARN tessaline_translator::upstream: wanted_collections entry matches no commit, while commits under it go "
      "by: a prefix is written with .* entry=\"app.bsky.feed\" did_you_mean=\"app.bsky.feed.*\"\n"))
      << logs.lines[0];
  // Having reported its one entry, the watch has nothing left to look for.
  EXPECT_FALSE(watch.watching());
}

TEST(Session, ErrorFrameEndsTheSession) {
  auto& logs = capture_logs();
  auto bus = make_event_bus(16).value();
  WantedSet wanted;
  std::string cursor = "/nonexistent/cursor";
  test::MetricsSince since;
  SessionState s(cursor, wanted, bus.first, 0, SessionState::Clock::now());
  auto m = corpus_messages("pds-error-frame.bin");
  // The one error frame has three effects, checked in turn: an error returned to end the
  // connection, a count under upstream_error and a single WARN line.
  auto r = s.on_binary(bytes_of(m.at(0)), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "upstream sent an error frame: FutureCursor: Cursor in the future.");
  EXPECT_EQ(since("tessaline_translator_parse_errors_total", "upstream_error"), 1);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].ends_with(
      " WARN tessaline_translator::upstream: upstream #error frame — aborting connection error=FutureCursor "
      "Cursor in the future.\n"))
      << logs.lines[0];
}

// Settings far past what the clock holds mean "practically never": around
// the point where seconds overflow in nanoseconds, and at the largest value.
TEST(Durations, HugeSettingsSaturate) {
  constexpr std::uint64_t kOverflowSecs = 9223372036;  // 2^63 ns, in seconds
  constexpr std::uint64_t kOverflowMs = 9223372036854;  // and in milliseconds
  constexpr std::uint64_t kLargest[] = {9223372036854775807u, ~std::uint64_t{0}};
  // kOverflowSecs - 1 would still fit in nanoseconds, yet it saturates too: the ceiling lies well
  // below the overflow point, which leaves room for the sum checked next. The largest unsigned
  // value would become -1 if it were converted to signed before the comparison.
  for (std::uint64_t v : {kOverflowSecs - 1, kOverflowSecs, kOverflowSecs + 1, kLargest[0], kLargest[1]}) {
    EXPECT_EQ(saturating_secs(v), kPracticallyNever) << v;
    // Twice that still fits beside the current time.
    EXPECT_GT(SteadyClock::now() + 2 * saturating_secs(v), SteadyClock::now()) << v;
  }
  for (std::uint64_t v : {kOverflowMs - 1, kOverflowMs, kOverflowMs + 1, kLargest[0], kLargest[1]})
    EXPECT_EQ(saturating_ms(v), kPracticallyNever) << v;
  EXPECT_EQ(saturating_secs(5), std::chrono::seconds(5));
  EXPECT_EQ(saturating_ms(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(saturating_secs(0), SteadyClock::duration::zero());

  // A flush interval of "never" writes nothing however long the session runs.
  TempDir dir;
  auto bus = make_event_bus(16).value();
  WantedSet wanted;
  auto t0 = SessionState::Clock::now();
  SessionState s(dir / "cursor", wanted, bus.first, 9223372036854775807u, t0);
  // Gives the session a seq that is waiting to be saved; without one the missing file would prove
  // nothing about the interval.
  ASSERT_TRUE(s.on_binary(bytes_of(corpus_messages("pds-small.bin")[1]), 1));
  s.flush_check(t0 + std::chrono::hours(24 * 365 * 40));
  EXPECT_FALSE(fs::exists(dir / "cursor"));
}

TEST(Session, CursorFlushNeedsTheIntervalAndANewValue) {
  auto& logs = capture_logs();
  TempDir dir;
  std::string cursor = dir / "cursor";
  auto bus = make_event_bus(16).value();
  WantedSet wanted;
  auto t0 = SessionState::Clock::now();
  using std::chrono::seconds;
  auto messages = corpus_messages("pds-small.bin");
  SessionState s(cursor, wanted, bus.first, 5, t0);
  s.flush_check(t0 + seconds(10));  // no seq yet: nothing to write
  EXPECT_FALSE(fs::exists(cursor));
  ASSERT_TRUE(s.on_binary(bytes_of(messages[1]), 1));
  std::int64_t first = *s.last_seq();
  // The check at 10 s wrote nothing but still restarted the interval of 5 s, so 14 s is too early
  // and 15 s is due.
  s.flush_check(t0 + seconds(14));  // 4 s since the last check
  EXPECT_FALSE(fs::exists(cursor));
  s.flush_check(t0 + seconds(15));
  EXPECT_EQ(load_cursor(cursor).value(), first);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_TRUE(logs.lines[0].ends_with(fmt::format("cursor flushed seq={}\n", first)));

  // Unchanged value: nothing written; a failed write is logged and retried.
  write_text(cursor, "sentinel");
  // The interval has passed, so only the unchanged seq holds the write back. The sentinel text
  // would be lost if the same number were written again; final_flush keeps to the same rule.
  s.flush_check(t0 + seconds(30));
  EXPECT_EQ(read_file(cursor), "sentinel");
  s.final_flush();
  EXPECT_EQ(read_file(cursor), "sentinel");
  ASSERT_TRUE(s.on_binary(bytes_of(messages[2]), 1));
  fs::remove(cursor);
  fs::create_directory(cursor);  // now a directory: the rename fails
  s.flush_check(t0 + seconds(40));
  EXPECT_NE(logs.lines.back().find(" ERROR tessaline_translator::upstream: cursor flush failed err=Is a directory"),
            std::string::npos)
      << logs.lines.back();
  s.final_flush();
  EXPECT_NE(logs.lines.back().find(" ERROR tessaline_translator::upstream: final cursor flush failed err="),
            std::string::npos);
  fs::remove(cursor);
  // The failed check at 40 s restarted the interval as a successful one does, so the next try is
  // due at 45 s. The seq still counts as unsaved after both failures, and that try writes it
  // without a new frame.
  s.flush_check(t0 + seconds(41));  // within the interval of the failed check
  EXPECT_FALSE(fs::exists(cursor));
  s.flush_check(t0 + seconds(45));
  EXPECT_EQ(load_cursor(cursor).value(), *s.last_seq());
}

}  // namespace
}  // namespace tessaline::translator
