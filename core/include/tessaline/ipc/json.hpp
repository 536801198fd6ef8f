// JsonValue: the JSON document model of a commit's record, and the compact writer.
//
// The tree is stored flat: one node array and one string pool, so a record
// costs two allocations however many items it holds, and copying an event
// copies two buffers. Object members are kept in ascending byte order of
// their keys, whatever order they were built in.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t, std::int64_t
#include <cstring>      // std::memcpy
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

namespace tessaline {

class JsonValue;
namespace json_detail {
class JsonOut;
void write_value(JsonOut& out, const JsonValue& v, std::size_t index);
}  // namespace json_detail

enum class JsonKind : std::uint8_t { Null, Bool, Uint, Int, Double, String, Array, Object };

// A read-only view of one node of a JsonValue.
class JsonRef {
 public:
  JsonRef(const JsonValue& doc, std::size_t index) : doc_(&doc), index_(index) {}

  JsonKind kind() const;
  bool as_bool() const;
  std::uint64_t as_uint() const;
  std::int64_t as_int() const;
  double as_double() const;
  std::string_view as_string() const;
  // Arrays: the number of items; objects: the number of members.
  std::size_t size() const;
  JsonRef item(std::size_t i) const;
  std::string_view key(std::size_t i) const;
  JsonRef value(std::size_t i) const;
  // The value of a member by key, or nullptr-like absent (found == false).
  bool find(std::string_view key, JsonRef& out) const;

  friend bool operator==(const JsonRef& a, const JsonRef& b);

  const JsonValue& document() const { return *doc_; }
  std::size_t index() const { return index_; }

 private:
  const JsonValue* doc_;
  std::size_t index_;
};

class JsonValue {
 public:
  struct Node {
    JsonKind kind = JsonKind::Null;
    std::uint64_t count = 0;  // string length, array items, object members
    union {
      std::uint64_t u = 0;    // Uint; Bool as 0/1; String pool offset; container first child
      std::int64_t i;
      double d;
    };
  };

  JsonValue();  // null
  static JsonValue boolean(bool b);
  static JsonValue number(std::uint64_t u);
  static JsonValue number(std::int64_t i);  // non-negative values are stored unsigned
  static JsonValue number(double d);
  static JsonValue string(std::string_view s);
  static JsonValue array(const std::vector<JsonValue>& items);
  // Members are sorted by key; when a key repeats, the last one wins.
  static JsonValue object(const std::vector<std::pair<std::string, JsonValue>>& members);

  JsonRef root() const { return JsonRef(*this, 0); }
  JsonKind kind() const { return nodes_[0].kind; }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.root() == b.root(); }

 private:
  friend class JsonRef;
  friend class JsonBuilder;
  friend void json_detail::write_value(json_detail::JsonOut& out, const JsonValue& v, std::size_t index);
  std::vector<Node> nodes_;
  std::string pool_;
};

// Builds a JsonValue in place when the node count and string bytes are known
// beforehand. Children of a container occupy consecutive slots; an object's
// slots alternate key and value.
class JsonBuilder {
 public:
  JsonBuilder(std::size_t nodes, std::size_t pool_bytes) {
    v_.nodes_.resize(nodes);
    v_.pool_.resize(pool_bytes);
  }
  // Reserves n consecutive slots and returns the first one's index.
  std::size_t alloc(std::size_t n) {
    std::size_t first = used_;
    used_ += n;
    if (used_ > v_.nodes_.size()) v_.nodes_.resize(used_);
    return first;
  }
  void set_null(std::size_t slot) { v_.nodes_[slot] = {}; }
  void set_bool(std::size_t slot, bool b) { set(slot, JsonKind::Bool, 0, b ? 1 : 0); }
  void set_uint(std::size_t slot, std::uint64_t u) { set(slot, JsonKind::Uint, 0, u); }
  void set_int(std::size_t slot, std::int64_t i) {
    if (i >= 0) return set_uint(slot, static_cast<std::uint64_t>(i));
    set(slot, JsonKind::Int, 0, static_cast<std::uint64_t>(i));
  }
  void set_double(std::size_t slot, double d) {
    auto& n = v_.nodes_[slot];
    n.kind = JsonKind::Double;
    n.count = 0;
    n.d = d;
  }
  // Strings go into the pool through a pointer; the pool was sized up front.
  void set_string(std::size_t slot, std::string_view s) {
    if (pool_used_ + s.size() > v_.pool_.size()) v_.pool_.resize(2 * (pool_used_ + s.size()));
    set(slot, JsonKind::String, s.size(), pool_used_);
    if (!s.empty()) std::memcpy(v_.pool_.data() + pool_used_, s.data(), s.size());
    pool_used_ += s.size();
  }
  void set_array(std::size_t slot, std::size_t first, std::size_t count) { set(slot, JsonKind::Array, count, first); }
  void set_object(std::size_t slot, std::size_t first, std::size_t members) {
    set(slot, JsonKind::Object, members, first);
  }
  JsonValue finish() && {
    v_.nodes_.resize(used_ == 0 ? 1 : used_);
    v_.pool_.resize(pool_used_);
    return std::move(v_);
  }

 private:
  void set(std::size_t slot, JsonKind kind, std::uint64_t count, std::uint64_t u) {
    auto& n = v_.nodes_[slot];
    n.kind = kind;
    n.count = count;
    n.u = u;
  }

  JsonValue v_;
  std::size_t used_ = 0;
  std::size_t pool_used_ = 0;
};

// A record's compact JSON text, members in byte order of their keys: written
// once when the record is decoded, then copied into each event's text.
struct RecordJson {
  std::string text;
  friend bool operator==(const RecordJson&, const RecordJson&) = default;
};

// Appends the compact JSON text of a value.
void write_json(std::string& out, JsonRef v);
// Appends a JSON string literal with the event escapes.
void write_json_string(std::string& out, std::string_view s);
// Appends a double by the event number rules (NaN and infinities as null).
void write_json_double(std::string& out, double d);

}  // namespace tessaline
