// Which events pass to subscribers: commits by collection (exact NSIDs, or
// every collection under a prefix written "app.bsky.feed.*"), and events of
// every kind by DID. An empty list passes everything.
#pragma once

#include <cstdint>        // std::uint64_t
#include <functional>     // std::hash, std::equal_to
#include <optional>       // std::optional
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_set>  // std::unordered_set
#include <vector>         // std::vector

namespace tessaline::translator {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class WantedSet {
 public:
  WantedSet() = default;
  // Entries as the configuration writes them; they are assumed valid (see
  // is_collection_entry and is_did).
  explicit WantedSet(const std::vector<std::string>& collections, const std::vector<std::string>& dids = {});
  WantedSet(std::initializer_list<std::string> collections) : WantedSet(std::vector<std::string>(collections)) {}

  // One hash lookup for an exact entry; a prefix costs one lookup per dot of
  // the collection, however many prefixes there are.
  bool collection(std::string_view c) const {
    if (exact_.contains(c)) return true;
    if (!prefixes_.empty()) return under_prefix(c);
    return exact_.empty();  // no entries at all: every collection
  }
  bool did(std::string_view d) const { return dids_.empty() || dids_.contains(d); }
  bool passes_everything() const { return exact_.empty() && prefixes_.empty() && dids_.empty(); }

 private:
  bool under_prefix(std::string_view c) const;

  using Set = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  Set exact_;
  Set prefixes_;  // with their final dot: "app.bsky.feed."
  Set dids_;
};

// An exact entry that matches no commit while commits under it go by is
// usually a prefix written without ".*" ("app.bsky.feed" for
// "app.bsky.feed.*"), and passes nothing. This watches the commits for it:
// each such entry is reported once, after `after` commits under it and none
// equal to it; an entry some commit equals is never reported.
class PrefixWatch {
 public:
  explicit PrefixWatch(const std::vector<std::string>& collections, std::uint64_t after = 1000);
  // Whether any entry is still watched: the caller skips commit() otherwise.
  bool watching() const { return !watched_.empty(); }
  // One commit's collection; the entry to report, once.
  std::optional<std::string> commit(std::string_view collection);

 private:
  struct Watched {
    std::string entry;
    std::uint64_t under = 0;  // commits seen under "entry."
  };
  std::vector<Watched> watched_;
  std::uint64_t after_;
};

// An NSID ("app.bsky.feed.post": a reversed domain of two or more segments,
// then a name), or a prefix of domain segments followed by ".*".
bool is_collection_entry(std::string_view entry);
// An NSID alone, no prefix.
bool is_nsid(std::string_view s);
// A DID: "did:", a lower-case method, ":", and an identifier.
bool is_did(std::string_view did);

}  // namespace tessaline::translator
