// A second, plain reading of a frame to hold the decoder to, in the frame
// tests and the frame fuzzer: the whole message read as item trees
// (read_cbor), fields looked up with field(), the events written with the
// public writers. Slow and simple, so that it is easy to see it is right;
// the decoder reads commit bodies in one pass instead, and must say exactly
// the same.
#pragma once

#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <fmt/format.h>  // fmt::format

#include "tessaline/decode/car.hpp"
#include "tessaline/decode/frame.hpp"
#include "tessaline/decode/record.hpp"

namespace tessaline::fuzz {

// "#frame <type> <seq|none>" and a line per event, or the error's debug text.
inline std::string frame_lines(FrameType type, std::optional<std::int64_t> seq) {
  return fmt::format("#frame {} {}\n", frame_type_label(type), seq ? std::to_string(*seq) : "none");
}

inline Result<std::string, DecodeError> oracle_commit(const CborValue& body, std::int64_t time_us) {
  if (auto m = expect_map(body, "commit body"); !m) return fail(std::move(m.error()));
  std::string out;
  if (bool_field(body, "tooBig").value_or(false)) return out;
  auto repo = text_field_view(body, "repo");
  if (!repo) return fail(DecodeError::bad_frame("commit.repo missing"));
  auto rev = text_field_view(body, "rev");
  if (!rev) return fail(DecodeError::bad_frame("commit.rev missing"));
  const CborValue* blocks = field(body, "blocks");
  if (!blocks || blocks->kind != CborKind::ByteString) return fail(DecodeError::bad_frame("commit.blocks missing"));
  const CborValue* ops = field(body, "ops");
  if (!ops || ops->kind != CborKind::Array) return fail(DecodeError::bad_frame("commit.ops missing or not array"));
  auto index = parse_car(blocks->bytes());
  if (!index) return fail(std::move(index.error()));
  for (const CborValue& op : ops->array()) {
    if (auto m = expect_map(op, "commit.ops[]"); !m) return fail(std::move(m.error()));
    std::string_view action = text_field_view(op, "action").value_or(std::string_view());
    auto path = text_field_view(op, "path");
    if (!path) return fail(DecodeError::bad_frame("op.path missing"));
    auto slash = path->find('/');
    if (slash == std::string_view::npos) return fail(DecodeError::bad_frame(fmt::format("op.path '{}' missing '/'", *path)));
    if (slash == 0 || slash + 1 == path->size())
      return fail(DecodeError::bad_frame(fmt::format("op.path '{}' malformed", *path)));
    Bytes cid;
    if (const CborValue* c = field(op, "cid")) cid = link_binary(*c);
    Commit c{*repo, *rev, Operation::Create, path->substr(0, slash), path->substr(slash + 1), {}, {}};
    if (action == "update") {
      c.operation = Operation::Update;
    } else if (action == "delete") {
      c.operation = Operation::Delete;
    } else if (action != "create") {
      return fail(DecodeError::bad_frame(fmt::format("unknown op action '{}'", action)));
    }
    std::string cid_string, record_text;
    if (c.operation != Operation::Delete) {
      if (cid.empty()) return fail(DecodeError::bad_frame(fmt::format("op.cid missing for action={}", action)));
      ByteCursor cc(cid);
      Cid parsed = *read_cid(cc);
      const Bytes* block = index->find(parsed);
      if (!block) return fail(DecodeError::missing_record(cid_to_string(parsed)));
      auto record = decode_record(*block, parsed);
      if (!record) return fail(std::move(record.error()));
      cid_string = cid_to_string(parsed);
      record_text = std::move(record->text);
      c.cid = cid_string;
      c.record = record_text;
    }
    out += event_json(time_us, c) + "\n";
  }
  return out;
}

inline Result<std::string, DecodeError> oracle_frame(Bytes message, std::int64_t time_us) {
  Arena arena;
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
  if (op == -1) {
    if (b.kind != CborKind::Map) return fail(DecodeError::bad_frame("error body not a CBOR map"));
    return fail(DecodeError::upstream_error(text_field(b, "error").value_or(""), text_field(b, "message").value_or("")));
  }
  if (op != 1) return fail(DecodeError::bad_frame(fmt::format("unexpected op {}", op)));
  std::optional<std::int64_t> seq;
  if (b.kind == CborKind::Map) seq = int_field(b, "seq");
  if (t == "#commit") {
    auto events = oracle_commit(b, time_us);
    if (!events) return fail(std::move(events.error()));
    return frame_lines(FrameType::Commit, seq) + *events;
  }
  if (t == "#account" || t == "#identity") {
    bool account = t == "#account";
    if (auto m = expect_map(b, account ? "account body" : "identity body"); !m) return fail(std::move(m.error()));
    auto did = text_field_view(b, "did");
    if (!did) return fail(DecodeError::bad_frame(account ? "account.did missing" : "identity.did missing"));
    std::int64_t s = int_field(b, "seq").value_or(0);
    std::string_view time = text_field_view(b, "time").value_or(std::string_view());
    std::string event = account ? event_json(time_us, Account{s, *did, time, bool_field(b, "active").value_or(false),
                                                              text_field_view(b, "status")})
                                : event_json(time_us, Identity{s, *did, time, text_field_view(b, "handle")});
    return frame_lines(account ? FrameType::Account : FrameType::Identity, seq) + event + "\n";
  }
  FrameType type = t == "#sync" ? FrameType::Sync : t == "#info" ? FrameType::Info : FrameType::Other;
  return frame_lines(type, seq);
}

}  // namespace tessaline::fuzz
