/*
 * Checks the syntax of a DID and works out the URL its document is fetched from. document_url
 * applies the generic syntax first, then branches on the method: did:plc appends the DID to the
 * directory's URL, did:web builds a fresh URL from the host in the DID. Other methods are refused.
 * The helpers are pure functions of their arguments, so calls need no order and share no state.
 */
#include "identity/did_url.hpp"

#include <algorithm>  // std::all_of
#include <array>      // std::array
#include <cctype>     // std::isalnum, std::isalpha, std::isdigit

#include <fmt/format.h>

namespace tessaline::translator::identity {

namespace {

constexpr std::size_t kMaxDid = 2048;
constexpr std::string_view kPlcPrefix = "did:plc:";
constexpr std::string_view kWebPrefix = "did:web:";
constexpr std::string_view kEncodedColon = "%3a";  // compared without case

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because a negative char passed to std::isalnum is undefined; bytes of UTF-8
// text can be negative.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The sizes are compared first, since this form of std::equal reads as many characters from `b` as
// `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Top-level domains that name no public host.
constexpr std::array<std::string_view, 8> kReservedTlds = {"alt",     "arpa",    "example", "internal",
                                                           "invalid", "local",   "localhost", "onion"};

// A public host name as handles are written: two labels or more of letters,
// digits and inner hyphens, the last starting with a letter. No address
// literal, no reserved top-level domain.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t labels = 0;
  std::string_view last;
  // `start` may equal the size, so that a trailing dot yields one last empty label and is refused:
  // "a.example." fails here.
  for (std::size_t start = 0; start <= host.size();) {
    auto dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A letter at the start of the last label rules out IPv4 literals such as 10.0.0.1.
  if (labels < 2 || !std::isalpha(static_cast<unsigned char>(last.front()))) return false;
  return std::none_of(kReservedTlds.begin(), kReservedTlds.end(), [&](std::string_view t) { return iequals(t, last); });
}

Error no_url(std::string_view did, std::string_view why) { return Error(fmt::format("{}: {}", why, did)); }

}  // namespace

bool is_valid_did(std::string_view did) {
  if (did.size() > kMaxDid || !did.starts_with("did:")) return false;
  std::string_view rest = did.substr(4);
  auto colon = rest.find(':');
  // Refuses an empty method ("did::x") and a DID with no identifier part ("did:web").
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_lower)) return false;
  std::string_view id = rest.substr(colon + 1);
  // A '%' is refused only at the end; that two hex digits follow it elsewhere is not checked here.
  if (id.empty() || id.back() == ':' || id.back() == '%') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return is_alnum(c) || c == '.' || c == '_' || c == ':' || c == '%' || c == '-';
  });
}

bool is_valid_plc_did(std::string_view did) {
  if (!did.starts_with(kPlcPrefix)) return false;
  std::string_view id = did.substr(kPlcPrefix.size());
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) { return is_lower(c) || (c >= '2' && c <= '7'); });
}

Result<HttpUrl> document_url(std::string_view did, const HttpUrl& plc_directory) {
  if (!is_valid_did(did)) return fail(no_url(did, "not a valid DID"));
  if (did.starts_with(kPlcPrefix)) {
    if (!is_valid_plc_did(did)) return fail(no_url(did, "not a valid did:plc"));
    // Takes over the directory's scheme, host and port; just the target changes. Trailing slashes
    // are cut first, so "/" and "" both give "/did:plc:...". `base` views u.target, which stays
    // intact until the new text has been built.
    HttpUrl u = plc_directory;
    std::string_view base = u.target;
    while (base.ends_with('/')) base.remove_suffix(1);
    u.target = fmt::format("{}/{}", base, did);
    return u;
  }
  if (!did.starts_with(kWebPrefix)) return fail(no_url(did, "unsupported DID method"));
  std::string_view id = did.substr(kWebPrefix.size());
  std::string_view host = id, port;
  // The first '%' ends the host: "localhost%3A8080" splits into "localhost" and "8080". Another
  // escape after the port leaves a non-digit in it and fails the digit test.
  auto pc = id.find('%');
  if (pc != std::string_view::npos) {
    if (!iequals(id.substr(pc, kEncodedColon.size()), kEncodedColon))
      return fail(no_url(did, "not a host name did:web"));
    host = id.substr(0, pc);
    port = id.substr(pc + kEncodedColon.size());
    // At most five digits, so std::stoul below can neither overflow nor throw.
    bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
    if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
      return fail(no_url(did, "not a valid port in did:web"));
    // Ports are for development on one machine.
    if (host != "localhost") return fail(no_url(did, "a port in did:web is for localhost only"));
  } else if (host != "localhost" && !is_host_name(host)) {
    // Colons (paths) and anything that is not a public host name.
    return fail(no_url(did, "not a host name did:web"));
  }
  HttpUrl u;
  u.tls = true;
  u.host = std::string(host);
  u.port = port.empty() ? "443" : std::string(port);
  // The Host header names the port only if the DID did; the default 443 is left out.
  u.host_header = port.empty() ? u.host : fmt::format("{}:{}", host, port);
  u.target = "/.well-known/did.json";
  u.public_only = true;  // a host the frame's sender chose
  return u;
}

}  // namespace tessaline::translator::identity
