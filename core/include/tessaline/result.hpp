// Result and Error: failures are values everywhere outside the hot decoder.
#pragma once

#include <string>       // std::string
#include <utility>      // std::move
#include <vector>       // std::vector

#include <tl/expected.hpp>  // tl::expected, tl::unexpected

namespace tessaline {

// A failure: an outermost message and the chain of underlying causes,
// outermost first. Callers add context on the way up.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The display text: the outermost message only.
  const std::string& message() const { return chain_.front(); }
  // The causes below the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

  // Wraps this error under a new outermost message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // Adds an underlying cause below the current chain.
  Error caused_by(std::string cause) && {
    chain_.push_back(std::move(cause));
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_{std::string()};
};

template <class T, class E = Error>
using Result = tl::expected<T, E>;

// Shorthand for the failure side of a Result.
template <class E>
tl::unexpected<std::decay_t<E>> fail(E&& e) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace tessaline
