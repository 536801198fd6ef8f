#include "sha256.hpp"

#include <memory>  // std::unique_ptr

#include <openssl/evp.h>  // EVP_MD_fetch, EVP_Digest*

namespace tessaline::verify {

namespace {

const EVP_MD* sha256_md() {
  // Fetched once and kept for the life of the process.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* thread_context() {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Sha256::Sha256() : ctx_(thread_context()) { EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr); }

void Sha256::update(Bytes b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, d.data(), &len);
  return d;
}

Sha256Digest sha256(Bytes b) {
  Sha256 h;
  h.update(b);
  return h.finish();
}

}  // namespace tessaline::verify
