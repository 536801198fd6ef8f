// What a JetStream stream answers to a publish, read from its JSON.
#pragma once

#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace tessaline::translator::nats {

// The server refuses a publish whose expected last sequence is not the
// stream's.
inline constexpr int kWrongLastSequence = 10071;

struct PublishAnswer {
  bool readable = false;  // a JSON object
  std::string stream;     // empty when not named
  std::uint64_t seq = 0;
  bool duplicate = false;
  bool refused = false;  // an "error" object
  int err_code = 0;
  std::string description;
  bool no_responders = false;  // no stream took the subject (the client says so, not the JSON)
};

// {"stream":"S","seq":N[,"duplicate":true]} or {"error":{"code":C,
// "err_code":E,"description":"..."}}; fields of other types count as absent.
PublishAnswer read_publish_answer(std::string_view json);

}  // namespace tessaline::translator::nats
