#include "tessaline/verify/body_input.hpp"

#include <fmt/format.h>  // fmt::format

namespace tessaline::verify {

Result<void, std::string> commit_input_from_body(const CommitBody& body, std::vector<Op>& ops, CommitInput& out) {
  out = CommitInput{};
  ops.clear();
  if (!body.repo || !body.rev) return fail(std::string("repo or rev missing"));
  out.repo = *body.repo;
  out.rev = *body.rev;
  out.commit = body.commit;
  if (out.commit.empty()) return fail(std::string("commit missing"));
  // A commit without its blocks (tooBig) proves nothing: the commit block
  // is then missing.
  if (body.blocks) out.car = *body.blocks;
  out.blocks = &body.block_index;
  if (!body.ops_is_array) return fail(std::string("ops missing"));
  for (const CommitOpView& item : body.ops) {
    Op op;
    std::string_view action = item.action.value_or("");
    auto operation = operation_from(action);
    if (!operation) return fail(fmt::format("unknown op action '{}'", action));
    op.action = *operation;
    if (!item.path) return fail(std::string("op.path missing"));
    op.path = *item.path;
    op.cid = item.cid;
    op.prev = item.prev;
    ops.push_back(op);
  }
  out.ops = ops;
  if (!body.prev_data.empty()) out.prev_data = body.prev_data;
  return {};
}

Result<void, std::string> sync_input_from_body(const SyncBody& body, BlockIndex& blocks, SyncInput& out) {
  out = SyncInput{};
  if (!body.did || !body.rev) return fail(std::string("did or rev missing"));
  if (!body.blocks) return fail(std::string("blocks missing"));
  out.did = *body.did;
  out.rev = *body.rev;
  out.car = *body.blocks;
  if (auto r = parse_car(out.car, blocks); !r) return fail(r.error().debug());
  out.blocks = &blocks;
  return {};
}

}  // namespace tessaline::verify
