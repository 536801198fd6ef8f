#include "tessaline/decode/frame.hpp"

#include <fmt/format.h>  // fmt::format

#include "tessaline/decode/car.hpp"
#include "tessaline/decode/record.hpp"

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

std::optional<Cid> cid_from_value(const CborValue& item) {
  if (item.kind != CborKind::Tag || item.tag() != 42 || item.tagged().kind != CborKind::ByteString) return std::nullopt;
  Bytes b = item.tagged().bytes();
  if (!b.empty() && b[0] == 0x00) b = b.subspan(1);
  ByteCursor c(b);
  auto cid = read_cid(c);
  if (!cid) return std::nullopt;
  return *cid;
}

namespace {

std::optional<Operation> parse_action(std::string_view action) {
  if (action == "create") return Operation::Create;
  if (action == "update") return Operation::Update;
  if (action == "delete") return Operation::Delete;
  return std::nullopt;
}

}  // namespace

Result<std::vector<Event>, DecodeError> decode_commit(const CborValue& body, std::int64_t time_us) {
  if (auto m = expect_map(body, "commit body"); !m) return fail(std::move(m.error()));
  std::vector<Event> events;
  if (bool_field(body, "tooBig").value_or(false)) return events;
  auto repo = text_field_view(body, "repo");
  if (!repo) return fail(DecodeError::bad_frame("commit.repo missing"));
  auto rev = text_field_view(body, "rev");
  if (!rev) return fail(DecodeError::bad_frame("commit.rev missing"));
  const CborValue* blocks = field(body, "blocks");
  if (!blocks || blocks->kind != CborKind::ByteString) return fail(DecodeError::bad_frame("commit.blocks missing"));
  const CborValue* ops = field(body, "ops");
  if (!ops || ops->kind != CborKind::Array) return fail(DecodeError::bad_frame("commit.ops missing or not array"));

  // The index only lives for this call; reusing it keeps its storage warm.
  thread_local BlockIndex index;
  struct Release {
    ~Release() { index.clear(); }  // drop the views into this message
  } release;
  if (auto r = parse_car(blocks->bytes(), index); !r) return fail(std::move(r.error()));

  events.reserve(ops->count);
  for (const CborValue& op : ops->array()) {
    if (auto m = expect_map(op, "commit.ops[]"); !m) return fail(std::move(m.error()));
    std::string_view action = text_field_view(op, "action").value_or(std::string_view());
    auto path = text_field_view(op, "path");
    if (!path) return fail(DecodeError::bad_frame("op.path missing"));
    auto slash = path->find('/');
    if (slash == std::string_view::npos) return fail(DecodeError::bad_frame(fmt::format("op.path '{}' missing '/'", *path)));
    if (slash == 0 || slash + 1 == path->size())
      return fail(DecodeError::bad_frame(fmt::format("op.path '{}' malformed", *path)));
    std::optional<Cid> cid;
    if (const CborValue* c = field(op, "cid")) cid = cid_from_value(*c);

    std::optional<Operation> operation = parse_action(action);
    if (!operation) return fail(DecodeError::bad_frame(fmt::format("unknown op action '{}'", action)));

    Event& e = events.emplace_back();
    e.did.assign(*repo);
    e.time_us = time_us;
    e.kind = EventKind::Commit;
    Commit& commit = e.commit.emplace();
    commit.rev.assign(*rev);
    commit.operation = *operation;
    commit.collection.assign(path->substr(0, slash));
    commit.rkey.assign(path->substr(slash + 1));
    if (*operation != Operation::Delete) {
      if (!cid) return fail(DecodeError::bad_frame(fmt::format("op.cid missing for action={}", action)));
      const Bytes* block = index.find(*cid);
      if (!block) return fail(DecodeError::missing_record(cid_to_string(*cid)));
      auto record = decode_record(*block, *cid);
      if (!record) return fail(std::move(record.error()));
      commit.cid = cid_to_string(*cid);
      commit.record = std::move(*record);
    }
  }
  return events;
}

Result<std::vector<Event>, DecodeError> decode_account(const CborValue& body, std::int64_t time_us) {
  if (auto m = expect_map(body, "account body"); !m) return fail(std::move(m.error()));
  auto did = text_field_view(body, "did");
  if (!did) return fail(DecodeError::bad_frame("account.did missing"));
  std::vector<Event> events(1);
  Event& e = events.front();
  e.did.assign(*did);
  e.time_us = time_us;
  e.kind = EventKind::Account;
  Account& a = e.account.emplace();
  a.seq = int_field(body, "seq").value_or(0);
  a.did.assign(*did);
  a.time.assign(text_field_view(body, "time").value_or(std::string_view()));
  a.active = bool_field(body, "active").value_or(false);
  if (auto status = text_field_view(body, "status")) a.status.emplace(*status);
  return events;
}

Result<std::vector<Event>, DecodeError> decode_identity(const CborValue& body, std::int64_t time_us) {
  if (auto m = expect_map(body, "identity body"); !m) return fail(std::move(m.error()));
  auto did = text_field_view(body, "did");
  if (!did) return fail(DecodeError::bad_frame("identity.did missing"));
  std::vector<Event> events(1);
  Event& e = events.front();
  e.did.assign(*did);
  e.time_us = time_us;
  e.kind = EventKind::Identity;
  Identity& i = e.identity.emplace();
  i.seq = int_field(body, "seq").value_or(0);
  i.did.assign(*did);
  i.time.assign(text_field_view(body, "time").value_or(std::string_view()));
  if (auto handle = text_field_view(body, "handle")) i.handle.emplace(*handle);
  return events;
}

Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t time_us) {
  // The item trees live only for this call.
  thread_local Arena arena;
  arena.reset();
  ByteCursor c(message);
  auto header = read_cbor(c, arena, message.data());
  if (!header) return fail(DecodeError::header_cbor(std::move(header.error())));
  auto body = read_cbor(c, arena, message.data());
  if (!body) return fail(DecodeError::body_cbor(std::move(body.error())));
  const CborValue& h = **header;
  const CborValue& b = **body;
  if (auto m = expect_map(h, "header"); !m) return fail(std::move(m.error()));
  std::int64_t op = int_field(h, "op").value_or(0);
  std::string_view t = text_field_view(h, "t").value_or(std::string_view());

  if (op == 1) {
    DecodedFrame frame;
    if (b.kind == CborKind::Map) frame.seq = int_field(b, "seq");
    Result<std::vector<Event>, DecodeError> events;
    if (t == "#commit") {
      frame.frame_type = FrameType::Commit;
      events = decode_commit(b, time_us);
    } else if (t == "#identity") {
      frame.frame_type = FrameType::Identity;
      events = decode_identity(b, time_us);
    } else if (t == "#account") {
      frame.frame_type = FrameType::Account;
      events = decode_account(b, time_us);
    } else if (t == "#sync") {
      frame.frame_type = FrameType::Sync;
    } else if (t == "#info") {
      frame.frame_type = FrameType::Info;
    }
    if (!events) return fail(std::move(events.error()));
    frame.events = std::move(*events);
    return frame;
  }
  if (op == -1) {
    if (b.kind != CborKind::Map) return fail(DecodeError::bad_frame("error body not a CBOR map"));
    return fail(DecodeError::upstream_error(text_field(b, "error").value_or(""), text_field(b, "message").value_or("")));
  }
  return fail(DecodeError::bad_frame(fmt::format("unexpected op {}", op)));
}

}  // namespace tessaline
