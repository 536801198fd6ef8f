/*
 * Turns the JSON a directory or host served for a DID into plain strings: a signing key with its
 * handle, or the list of keys a log has named. Both readers parse into an arena of their own
 * through parse_answer, check that the answer is about the DID asked for, and copy out what they
 * keep. A wrong overall shape is an error, while a single entry that does not fit is mostly passed
 * over.
 */
#include "identity/did_document.hpp"

#include <algorithm>  // std::find

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace tessaline::translator::identity {

namespace json = boost::json;

namespace {

// A document is a few levels deep; a hostile one is not read deeper.
constexpr std::size_t kMaxDepth = 16;
// Longer fields are no key or handle of ours, and would sit in the cache.
constexpr std::size_t kMaxKeyType = 64;
constexpr std::size_t kMaxKey = 256;  // an uncompressed point in base58 takes 90
constexpr std::size_t kMaxHandle = 253;

// A missing field and one that is not a string both read as empty, so callers need one test for
// the two. The view points into the parsed value and lasts no longer than its arena.
std::string_view text_of(const json::value* v) {
  if (v == nullptr) return {};
  const json::string* s = v->if_string();
  return s == nullptr ? std::string_view() : std::string_view(s->data(), s->size());
}

Error bad(std::string_view why) { return Error(std::string(why)); }

// The handle of the first at:// name, if it is one.
std::string first_handle(const json::object& doc) {
  const json::value* aka = doc.if_contains("alsoKnownAs");
  if (aka == nullptr || !aka->is_array()) return {};
  for (const json::value& v : aka->get_array()) {
    std::string_view name = text_of(&v);
    if (!name.starts_with("at://")) continue;
    name.remove_prefix(5);
    if (name.empty() || name.size() > kMaxHandle || name.find_first_of("/?#") != std::string_view::npos) return {};
    return std::string(name);
  }
  return {};
}

}  // namespace

// A directory's answer, parsed in `arena` no deeper than kMaxDepth; `what`
// names it in the error.
Result<json::value> parse_answer(std::string_view body, json::monotonic_resource& arena, std::string_view what) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // The value's storage lies in `arena`, which it does not own, so the caller must keep the arena
  // alive as long as the result.
  json::value root = json::parse(json::string_view(body.data(), body.size()), ec, &arena, options);
  if (ec) return fail(bad(fmt::format("{} is not JSON: {}", what, ec.message())));
  return root;
}

Result<AtprotoIdentity> read_did_document(std::string_view did, std::string_view body) {
  // Declared before `parsed`, so it is destroyed after the value that lives in it.
  json::monotonic_resource arena;
  auto parsed = parse_answer(body, arena, "the document");
  if (!parsed) return fail(std::move(parsed.error()));
  const json::value& root = *parsed;
  const json::object* doc = root.if_object();
  if (doc == nullptr) return fail(bad("the document is not a JSON object"));
  // The empty test matters: a missing id reads as empty text and would equal an empty DID.
  if (did.empty() || text_of(doc->if_contains("id")) != did) return fail(bad("the document's id is not its DID"));

  const json::value* methods = doc->if_contains("verificationMethod");
  if (methods == nullptr || !methods->is_array()) return fail(bad("the document has no verificationMethod list"));
  std::string absolute_id = fmt::format("{}#atproto", did);
  std::string_view rejected;  // why the last #atproto entry was passed over
  for (const json::value& m : methods->get_array()) {
    const json::object* method = m.if_object();
    if (method == nullptr) continue;
    std::string_view id = text_of(method->if_contains("id"));
    if (id != "#atproto" && id != absolute_id) continue;
    // An entry that fails a check does not end the search, as a later one with the same id may
    // still pass. `rejected` keeps the latest reason for the error at the end.
    if (text_of(method->if_contains("controller")) != did) {
      rejected = "the #atproto verification method has another controller";
      continue;
    }
    std::string_view type = text_of(method->if_contains("type"));
    std::string_view key = text_of(method->if_contains("publicKeyMultibase"));
    if (type.empty() || key.empty()) {
      rejected = "the #atproto verification method lacks a type or a publicKeyMultibase";
      continue;
    }
    if (type.size() > kMaxKeyType || key.size() > kMaxKey) {
      rejected = "the #atproto verification method's key is too long";
      continue;
    }
    return AtprotoIdentity{std::string(did), std::string(type), std::string(key), first_handle(*doc)};
  }
  return fail(bad(rejected.empty() ? "the document has no #atproto verification method" : rejected));
}

Result<std::vector<std::string>> read_operation_log(std::string_view did, std::string_view body) {
  json::monotonic_resource arena;
  auto parsed = parse_answer(body, arena, "the operation log");
  if (!parsed) return fail(std::move(parsed.error()));
  const json::array* entries = parsed->if_array();
  if (entries == nullptr) return fail(bad("the operation log is not a JSON list"));
  constexpr std::string_view kDidKey = "did:key:";
  std::vector<std::string> keys;
  for (const json::value& e : *entries) {
    const json::object* entry = e.if_object();
    if (entry == nullptr) return fail(bad("an operation log entry is not an object"));
    // An entry about another DID spoils the whole log, whereas one without a usable key is skipped
    // below.
    if (text_of(entry->if_contains("did")) != did) return fail(bad("an operation log entry is another DID's"));
    // Only a boolean true counts as nullified; a missing or differently typed field leaves the
    // entry in.
    if (const json::value* n = entry->if_contains("nullified"); n && n->is_bool() && n->get_bool()) continue;
    const json::object* op = nullptr;
    if (const json::value* o = entry->if_contains("operation")) op = o->if_object();
    if (op == nullptr) continue;
    std::string_view key;
    if (const json::value* vm = op->if_contains("verificationMethods"); vm && vm->is_object())
      key = text_of(vm->get_object().if_contains("atproto"));
    // Tried when the operation gives no verificationMethods.atproto text.
    if (key.empty()) key = text_of(op->if_contains("signingKey"));
    if (!key.starts_with(kDidKey) || key.size() > kDidKey.size() + kMaxKey) continue;
    key.remove_prefix(kDidKey.size());
    // A linear search keeps the log's order and the first place of a repeated key: A, B, A gives
    // A, B.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  }
  return keys;
}

}  // namespace tessaline::translator::identity
