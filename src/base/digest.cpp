#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zk::base {

std::string LowerHex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xf]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  // Every authenticated request hashes its token (twice, with the rate
  // limiter); fetching the algorithm once spares each call OpenSSL's
  // implicit fetch and the global lock it takes. Kept for the process's
  // life: freeing it at exit could race OpenSSL's own cleanup.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A context per thread, reused, spares each call its allocation.
  struct ctxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, ctxFree> ctx(EVP_MD_CTX_new());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (sha256 == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) {
    std::fprintf(stderr, "SHA-256 failed\n");
    std::abort();
  }
  return LowerHex(md, n);
}

}  // namespace zk::base
