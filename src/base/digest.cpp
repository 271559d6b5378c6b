#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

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
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (sha256 == nullptr || EVP_Digest(data.data(), data.size(), md, &n, sha256, nullptr) != 1) {
    std::fprintf(stderr, "SHA-256 failed\n");
    std::abort();
  }
  return LowerHex(md, n);
}

}  // namespace zk::base
