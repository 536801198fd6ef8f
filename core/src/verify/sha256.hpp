// SHA-256 through OpenSSL with a context reused per thread: its one-shot
// SHA256() fetches the algorithm on every call, which costs more than
// hashing a tree node.
#pragma once

#include <array>    // std::array
#include <cstdint>  // std::uint8_t

#include "tessaline/decode/bytes.hpp"
#include "tessaline/verify/key.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tessaline::verify {

// One running hash on this thread; starting again discards the last.
class Sha256 {
 public:
  Sha256();
  void update(Bytes b);
  void update(std::uint8_t byte) { update(Bytes(&byte, 1)); }
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(Bytes b);

}  // namespace tessaline::verify
