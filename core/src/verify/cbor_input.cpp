#include "tessaline/verify/cbor_input.hpp"

#include <fmt/format.h>  // fmt::format

namespace tessaline::verify {

namespace {

// A link's binary CID (tag 42 around 0x00 and the CID); empty when the
// field is absent, null or not a link.
Bytes link_field(const CborValue& map, std::string_view name) {
  const CborValue* v = field(map, name);
  if (!v || v->kind != CborKind::Tag || v->tag() != 42 || v->tagged().kind != CborKind::ByteString) return {};
  Bytes b = v->tagged().bytes();
  if (b.size() < 2 || b[0] != 0x00) return {};
  return b.subspan(1);
}

Result<Bytes, std::string> car_field(const CborValue& body, BlockIndex& blocks) {
  const CborValue* car = field(body, "blocks");
  if (!car || car->kind != CborKind::ByteString) return fail(std::string("blocks missing"));
  if (auto r = parse_car(car->bytes(), blocks); !r) return fail(r.error().debug());
  return car->bytes();
}

}  // namespace

Result<void, std::string> commit_input_from_cbor(const CborValue& body, BlockIndex& blocks, std::vector<Op>& ops,
                                                 CommitInput& out) {
  out = CommitInput{};
  ops.clear();
  auto repo = text_field_view(body, "repo");
  auto rev = text_field_view(body, "rev");
  if (!repo || !rev) return fail(std::string("repo or rev missing"));
  out.repo = *repo;
  out.rev = *rev;
  out.commit = link_field(body, "commit");
  if (out.commit.empty()) return fail(std::string("commit missing"));
  auto car = car_field(body, blocks);
  if (!car) return fail(std::move(car.error()));
  out.car = *car;
  out.blocks = &blocks;
  const CborValue* list = field(body, "ops");
  if (!list || list->kind != CborKind::Array) return fail(std::string("ops missing"));
  for (const CborValue& item : list->array()) {
    Op op;
    std::string_view action = text_field_view(item, "action").value_or("");
    auto operation = operation_from(action);
    if (!operation) return fail(fmt::format("unknown op action '{}'", action));
    op.action = *operation;
    auto path = text_field_view(item, "path");
    if (!path) return fail(std::string("op.path missing"));
    op.path = *path;
    op.cid = link_field(item, "cid");
    op.prev = link_field(item, "prev");
    ops.push_back(op);
  }
  out.ops = ops;
  Bytes prev_data = link_field(body, "prevData");
  if (!prev_data.empty()) out.prev_data = prev_data;
  return {};
}

Result<void, std::string> sync_input_from_cbor(const CborValue& body, BlockIndex& blocks, SyncInput& out) {
  out = SyncInput{};
  auto did = text_field_view(body, "did");
  auto rev = text_field_view(body, "rev");
  if (!did || !rev) return fail(std::string("did or rev missing"));
  out.did = *did;
  out.rev = *rev;
  auto car = car_field(body, blocks);
  if (!car) return fail(std::move(car.error()));
  out.car = *car;
  out.blocks = &blocks;
  return {};
}

Result<CborFrameInput::Kind, std::string> CborFrameInput::read(Bytes message) {
  arena_.reset();
  ByteCursor c(message);
  auto header = read_cbor(c, arena_, message.data());
  if (!header) return fail(std::move(header.error()));
  auto body = read_cbor(c, arena_, message.data());
  if (!body) return fail(std::move(body.error()));
  if (int_field(**header, "op").value_or(0) != 1 || (*body)->kind != CborKind::Map) return Kind::Other;
  std::string_view t = text_field_view(**header, "t").value_or("");
  if (t == "#commit") {
    if (auto r = commit_input_from_cbor(**body, blocks_, ops_, commit_); !r) return fail(std::move(r.error()));
    return Kind::Commit;
  }
  if (t == "#sync") {
    if (auto r = sync_input_from_cbor(**body, blocks_, sync_); !r) return fail(std::move(r.error()));
    return Kind::Sync;
  }
  return Kind::Other;
}

}  // namespace tessaline::verify
