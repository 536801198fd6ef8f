#include "tessaline/decode/frame.hpp"

#include <cstring>  // std::memcpy
#include <utility>  // std::pair

#include <fmt/format.h>  // fmt::format

#include "body_reader.hpp"
#include "tessaline/decode/car.hpp"
#include "tessaline/decode/record.hpp"
#include "../ipc/event_json.hpp"

namespace tessaline {

std::string_view frame_type_label(FrameType t) {
  switch (t) {
    case FrameType::Commit: return "commit";
    case FrameType::Identity: return "identity";
    case FrameType::Account: return "account";
    case FrameType::Sync: return "sync";
    case FrameType::Info: return "info";
    case FrameType::Other: return "unknown";
  }
  return "unknown";
}

Bytes link_binary(const CborValue& item) {
  if (item.kind != CborKind::Tag || item.tag() != 42 || item.tagged().kind != CborKind::ByteString) return {};
  return link_binary(item.tagged().bytes());
}

namespace {

using json_detail::JsonOut;

// Empties a vector kept from frame to frame; a hostile frame can make it
// very long, and then its memory is not kept.
template <class T>
void forget(std::vector<T>& v) {
  constexpr std::size_t kKeep = 4096;
  if (v.capacity() > kKeep) std::vector<T>().swap(v);
  v.clear();
}

// Each event's text ends where the next one's begins; the views are made
// once the frame's text has stopped growing.
class EventTexts {
 public:
  explicit EventTexts(DecodedFrame& f) : f_(f), ends_(ends()) { forget(ends_); }
  void add(EventKind kind, std::string_view did, std::string_view collection = {}) {
    f_.events.push_back({kind, did, collection, {}});
    ends_.push_back(f_.text.size());
  }
  void finish() {
    std::size_t start = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      f_.events[i].json = f_.text.view(start, ends_[i]);
      start = ends_[i];
    }
  }

 private:
  static std::vector<std::size_t>& ends() {
    thread_local std::vector<std::size_t> e;
    return e;
  }
  DecodedFrame& f_;
  std::vector<std::size_t>& ends_;
};

Result<void, DecodeError> commit_events(DecodedFrame& f, std::int64_t time_us, bool is_map) {
  if (!is_map) return fail(DecodeError::bad_frame("commit body not a CBOR map"));
  CommitBody& body = f.commit;
  if (body.too_big) return {};
  if (!body.repo) return fail(DecodeError::bad_frame("commit.repo missing"));
  if (!body.rev) return fail(DecodeError::bad_frame("commit.rev missing"));
  if (!body.blocks) return fail(DecodeError::bad_frame("commit.blocks missing"));
  if (!body.ops_is_array) return fail(DecodeError::bad_frame("commit.ops missing or not array"));
  if (auto r = parse_car(*body.blocks, body.block_index); !r) return fail(std::move(r.error()));

  f.events.reserve(body.ops.size());
  EventTexts texts(f);
  JsonOut out(f.text);
  for (const CommitOpView& op : body.ops) {
    if (!op.is_map) return fail(DecodeError::bad_frame("commit.ops[] not a CBOR map"));
    std::string_view action = op.action.value_or(std::string_view());
    if (!op.path) return fail(DecodeError::bad_frame("op.path missing"));
    std::string_view path = *op.path;
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return fail(DecodeError::bad_frame(fmt::format("op.path '{}' missing '/'", path)));
    if (slash == 0 || slash + 1 == path.size())
      return fail(DecodeError::bad_frame(fmt::format("op.path '{}' malformed", path)));
    std::optional<Operation> operation = operation_from(action);
    if (!operation) return fail(DecodeError::bad_frame(fmt::format("unknown op action '{}'", action)));

    Commit c{*body.repo, *body.rev, *operation, path.substr(0, slash), path.substr(slash + 1), {}, {}};
    json_detail::begin_commit_event(out, time_us, c);
    if (*operation != Operation::Delete) {
      if (op.cid.empty()) return fail(DecodeError::bad_frame(fmt::format("op.cid missing for action={}", action)));
      const Bytes* block = body.block_index.find_binary(op.cid);
      if (!block) return fail(DecodeError::missing_record(cid_text(op.cid)));
      // CID texts need no escapes.
      out.raw(json_detail::kCidMember);
      out.ch('"');
      out.advance(write_cid_text(out.room(kMaxCidText), op.cid));
      out.ch('"');
      out.raw(json_detail::kRecordMember);
      if (auto r = append_record_json(f.text, *block); !r)
        return fail(DecodeError::record_cbor(cid_text(op.cid), std::move(r.error())));
    }
    out.raw(json_detail::kCommitEnd);
    texts.add(EventKind::Commit, c.did, c.collection);
  }
  texts.finish();
  return {};
}

// An #account or #identity frame's one event.
template <EventKind K>
Result<void, DecodeError> did_event(DecodedFrame& f, const CborValue& body, std::int64_t time_us) {
  constexpr bool kAccount = K == EventKind::Account;
  if (auto m = expect_map(body, kAccount ? "account body" : "identity body"); !m) return fail(std::move(m.error()));
  auto did = text_field_view(body, "did");
  if (!did) return fail(DecodeError::bad_frame(kAccount ? "account.did missing" : "identity.did missing"));
  std::int64_t seq = int_field(body, "seq").value_or(0);
  std::string_view time = text_field_view(body, "time").value_or(std::string_view());
  EventTexts texts(f);
  if constexpr (kAccount) {
    append_event_json(f.text, time_us, Account{seq, *did, time, bool_field(body, "active").value_or(false), text_field_view(body, "status")});
  } else {
    append_event_json(f.text, time_us, Identity{seq, *did, time, text_field_view(body, "handle")});
  }
  texts.add(K, *did);
  texts.finish();
  return {};
}

void read_sync(SyncBody& s, const CborValue& body) {
  if (body.kind != CborKind::Map) return;
  s.seq = int_field(body, "seq");
  s.did = text_field_view(body, "did");
  s.rev = text_field_view(body, "rev");
  s.time = text_field_view(body, "time");
  if (const CborValue* blocks = field(body, "blocks"); blocks && blocks->kind == CborKind::ByteString)
    s.blocks = blocks->bytes();
}

// Nearly every header is {"t":"#commit","op":1}, written in one of two
// orders: matched as bytes, it needs no reading.
bool is_commit_header(Bytes message) {
  static constexpr std::uint8_t kTOp[] = {0xA2, 0x61, 't', 0x67, '#', 'c', 'o', 'm', 'm', 'i', 't', 0x62, 'o', 'p', 0x01};
  static constexpr std::uint8_t kOpT[] = {0xA2, 0x62, 'o', 'p', 0x01, 0x61, 't', 0x67, '#', 'c', 'o', 'm', 'm', 'i', 't'};
  static_assert(sizeof kTOp == 15 && sizeof kOpT == 15);
  if (message.size() < 15) return false;
  // Two overlapping words cover the fifteen bytes.
  auto words = [](const std::uint8_t* p) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 7, 8);
    return std::pair{a, b};
  };
  auto m = words(message.data());
  return m == words(kTOp) || m == words(kOpT);
}

}  // namespace

Result<void, DecodeError> decode_frame(Bytes message, std::int64_t time_us, DecodedFrame& f) {
  f.frame_type = FrameType::Other;
  f.seq.reset();
  forget(f.events);
  f.text.clear();
  f.arena.reset();
  f.commit.clear();
  f.sync.clear();

  ByteCursor c(message);
  const CborValue* h = nullptr;
  std::int64_t op = 1;
  std::string_view t = "#commit";
  if (is_commit_header(message)) {
    c.pos += 15;
  } else {
    auto header = read_cbor(c, f.arena, message.data());
    if (!header) return fail(DecodeError::header_cbor(std::move(header.error())));
    h = *header;
    op = 0;
    t = {};
    if (h->kind == CborKind::Map) {
      op = int_field(*h, "op").value_or(0);
      t = text_field_view(*h, "t").value_or(std::string_view());
    }
  }

  if (op == 1 && t == "#commit") {
    // Commits, nearly every frame, are read in one pass into their body's
    // fields; the events are built from those.
    cbor_detail::Reader r(c, f.arena, message.data());
    bool is_map = false;
    bool ok = cbor_detail::read_commit_body(r, f.commit, is_map);
    r.settle_stacks();
    if (!ok) return fail(DecodeError::body_cbor(r.take_error()));
    f.frame_type = FrameType::Commit;
    f.seq = f.commit.seq;
    return commit_events(f, time_us, is_map);
  }

  auto body = read_cbor(c, f.arena, message.data());
  if (!body) return fail(DecodeError::body_cbor(std::move(body.error())));
  const CborValue& b = **body;
  if (auto m = expect_map(*h, "header"); !m) return fail(std::move(m.error()));

  if (op == 1) {
    if (b.kind == CborKind::Map) f.seq = int_field(b, "seq");
    if (t == "#identity") {
      f.frame_type = FrameType::Identity;
      return did_event<EventKind::Identity>(f, b, time_us);
    }
    if (t == "#account") {
      f.frame_type = FrameType::Account;
      return did_event<EventKind::Account>(f, b, time_us);
    }
    if (t == "#sync") {
      f.frame_type = FrameType::Sync;
      read_sync(f.sync, b);
    } else if (t == "#info") {
      f.frame_type = FrameType::Info;
    }
    return {};
  }
  if (op == -1) {
    if (b.kind != CborKind::Map) return fail(DecodeError::bad_frame("error body not a CBOR map"));
    return fail(DecodeError::upstream_error(text_field(b, "error").value_or(""), text_field(b, "message").value_or("")));
  }
  return fail(DecodeError::bad_frame(fmt::format("unexpected op {}", op)));
}

Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t time_us) {
  DecodedFrame f;
  if (auto r = decode_frame(message, time_us, f); !r) return fail(std::move(r.error()));
  return f;
}

}  // namespace tessaline
