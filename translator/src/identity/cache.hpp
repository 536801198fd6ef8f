// A thread-safe cache of values by string key: at most `capacity` entries,
// the least recently used going first, each valid until its own expiry.
#pragma once

#include <cstddef>        // std::size_t
#include <functional>     // std::function
#include <list>           // std::list
#include <mutex>          // std::mutex, std::lock_guard
#include <optional>       // std::optional
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move

#include "base/duration.hpp"

namespace tessaline::translator::identity {

template <class V>
class LruCache {
 public:
  using TimePoint = SteadyClock::time_point;

  // `on_size` hears every new size, under the cache's lock.
  explicit LruCache(std::size_t capacity, std::function<void(std::size_t)> on_size = {})
      : capacity_(capacity), on_size_(std::move(on_size)) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value unless absent or expired at `now`; a hit becomes the most
  // recently used, an expired entry goes.
  std::optional<V> get(std::string_view key, TimePoint now) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    if (now >= node->expires) {
      index_.erase(it);
      nodes_.erase(node);
      sized();
      return std::nullopt;
    }
    nodes_.splice(nodes_.begin(), nodes_, node);
    return node->value;
  }

  // Stores or replaces, as the most recently used.
  void put(std::string key, V value, TimePoint expires) {
    if (capacity_ == 0) return;
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expires = expires;
      nodes_.splice(nodes_.begin(), nodes_, it->second);
      return;
    }
    if (nodes_.size() == capacity_) {
      index_.erase(nodes_.back().key);
      nodes_.pop_back();
    }
    nodes_.push_front(Node{std::move(key), std::move(value), expires});
    index_.emplace(nodes_.front().key, nodes_.begin());
    sized();
  }

  bool erase(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto node = it->second;
    index_.erase(it);
    nodes_.erase(node);
    sized();
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return nodes_.size();
  }

 private:
  struct Node {
    std::string key;
    V value;
    TimePoint expires;
  };
  using Nodes = std::list<Node>;

  void sized() {
    if (on_size_) on_size_(nodes_.size());
  }

  std::size_t capacity_;
  std::function<void(std::size_t)> on_size_;
  mutable std::mutex mu_;
  Nodes nodes_;  // most recently used first
  // Keys view the nodes' own strings, which stay in place.
  std::unordered_map<std::string_view, typename Nodes::iterator> index_;
};

}  // namespace tessaline::translator::identity
