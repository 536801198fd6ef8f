#include "identity/did_url.hpp"

#include <fstream>  // std::ifstream

#include <gtest/gtest.h>

#include "support.hpp"

namespace tessaline::translator::identity {
namespace {

// The lines of an interop vector file, without comments and blank lines.
std::vector<std::string> vectors(const std::string& name) {
  std::ifstream in(test::shared_path("vectors/atproto-interop-tests/syntax/" + name));
  EXPECT_TRUE(in) << name;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    out.push_back(line);
  }
  return out;
}

TEST(DidSyntax, InteropVectors) {
  auto valid = vectors("did_syntax_valid.txt");
  auto invalid = vectors("did_syntax_invalid.txt");
  ASSERT_GT(valid.size(), 20u);
  ASSERT_GT(invalid.size(), 15u);
  for (const auto& d : valid) EXPECT_TRUE(is_valid_did(d)) << d;
  for (const auto& d : invalid) EXPECT_FALSE(is_valid_did(d)) << d;
}

TEST(DidSyntax, PlcIdentifiers) {
  EXPECT_TRUE(is_valid_plc_did("did:plc:7iza6de2dwap2sbkpav7c6c6"));
  for (std::string d : {"did:plc:7iza6de2dwap2sbkpav7c6c", "did:plc:7iza6de2dwap2sbkpav7c6c6a",
                        "did:plc:7IZA6DE2DWAP2SBKPAV7C6C6", "did:plc:7iza6de2dwap2sbkpav7c6c1",
                        "did:plc:7iza6de2dwap2sbkpav7c6c8", "did:plc:", "did:web:7iza6de2dwap2sbkpav7c6c6"})
    EXPECT_FALSE(is_valid_plc_did(d)) << d;
}

TEST(DocumentUrl, PlcAtTheDirectoryWebAtItsHost) {
  auto directory = parse_http_url("http://127.0.0.1:2582/mirror/").value();
  struct Case {
    std::string did;
    bool tls;
    std::string host, port, host_header, target;
  } cases[] = {
      {"did:plc:7iza6de2dwap2sbkpav7c6c6", false, "127.0.0.1", "2582", "127.0.0.1:2582",
       "/mirror/did:plc:7iza6de2dwap2sbkpav7c6c6"},
      {"did:web:example.com", true, "example.com", "443", "example.com", "/.well-known/did.json"},
      {"did:web:Sub-Domain.Example.test", true, "Sub-Domain.Example.test", "443", "Sub-Domain.Example.test",
       "/.well-known/did.json"},
      {"did:web:localhost", true, "localhost", "443", "localhost", "/.well-known/did.json"},
      {"did:web:localhost%3A8443", true, "localhost", "8443", "localhost:8443", "/.well-known/did.json"},
      {"did:web:localhost%3a8443", true, "localhost", "8443", "localhost:8443", "/.well-known/did.json"},
  };
  for (const auto& c : cases) {
    auto u = document_url(c.did, directory);
    ASSERT_TRUE(u) << c.did << ": " << u.error().message();
    EXPECT_EQ(u->tls, c.tls) << c.did;
    EXPECT_EQ(u->host, c.host) << c.did;
    EXPECT_EQ(u->port, c.port) << c.did;
    EXPECT_EQ(u->host_header, c.host_header) << c.did;
    EXPECT_EQ(u->target, c.target) << c.did;
  }
  // The directory's address without a path.
  EXPECT_EQ(document_url("did:plc:7iza6de2dwap2sbkpav7c6c6", parse_http_url("https://plc.directory").value())
                ->target,
            "/did:plc:7iza6de2dwap2sbkpav7c6c6");
}

TEST(DocumentUrl, RefusesWhatIsNoHostName) {
  auto directory = parse_http_url("https://plc.directory").value();
  struct Case {
    std::string did, error;
  } cases[] = {
      {"did:key:zQ3shZc2QzApp2oymGvQbzP8eKheVshBHbU4ZYjeXqwSKEn6N", "unsupported DID method"},
      {"did:example:123", "unsupported DID method"},
      {"did:plc:short", "not a valid did:plc"},
      {"did:plc:7iza6de2dwap2sbkpav7c6c6:extra", "not a valid did:plc"},
      {"DID:plc:7iza6de2dwap2sbkpav7c6c6", "not a valid DID"},
      {"did:plc:7iza6de2dwap2sbkpav7c6c6/path", "not a valid DID"},
      {"", "not a valid DID"},
      // Hostname-level only: no paths, no other escapes.
      {"did:web:example.com:user:alice", "not a host name did:web"},
      {"did:web:example.com%2Fpath", "not a host name did:web"},
      {"did:web:example.com%3A8443", "a port in did:web is for localhost only"},
      {"did:web:localhost%3A", "not a valid port in did:web"},
      {"did:web:localhost%3A99999", "not a valid port in did:web"},
      {"did:web:localhost%3A0", "not a valid port in did:web"},
      {"did:web:localhost%3A443%3A1", "not a valid port in did:web"},
      {"did:web:com", "not a host name did:web"},
      {"did:web:127.0.0.1", "not a host name did:web"},
      {"did:web:-bad.example.com", "not a host name did:web"},
      {"did:web:bad_.example.com", "not a host name did:web"},
      {"did:web:a..example.com", "not a host name did:web"},
      {"did:web:" + std::string(64, 'a') + ".com", "not a host name did:web"},
      // Names that no public host has.
      {"did:web:printer.local", "not a host name did:web"},
      {"did:web:db.internal", "not a host name did:web"},
      {"did:web:1.0.0.127.in-addr.arpa", "not a host name did:web"},
      {"did:web:example.onion", "not a host name did:web"},
  };
  for (const auto& c : cases) {
    auto u = document_url(c.did, directory);
    ASSERT_FALSE(u) << c.did;
    EXPECT_EQ(u.error().message(), c.error + ": " + c.did);
  }
}

}  // namespace
}  // namespace tessaline::translator::identity
