// tessaline-tap's second source: a JetStream stream read through a pull
// consumer, from any machine that reaches the NATS servers.
#pragma once

#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

struct TapNatsOptions {
  std::string url;      // one or more servers, separated by commas
  std::string subject;  // a subject filter such as tessaline.commit.app.bsky.feed.>
  std::string durable;  // empty: an ephemeral consumer that starts at the stream's first event
  std::string stream;   // empty: the stream that takes the subject
  std::uint64_t count = 0;        // 0: no limit
  std::uint64_t idle_ms = 0;      // 0: wait for ever
  bool caught_up = false;         // exit once the consumer has nothing pending
  std::string credentials_file, user, password, token, tls_ca_file;
};

// The tap's output: all of `s` to `fd`, false once the reader is gone.
// (In tessaline-tap.cpp, shared by both sources.)
bool write_all(int fd, std::string_view s);

// Prints each event's JSON as a line and acknowledges it. Returns the exit status.
int tap_nats(const TapNatsOptions& o);
