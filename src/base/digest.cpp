#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/format.h"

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

std::string Base64Encode(std::string_view raw) {
  // EVP_EncodeBlock also writes a terminating NUL, so leave room for it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

Error corruptBase64(std::size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace

Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  std::size_t si = 0;
  // One quantum of up to four symbols at a time.
  while (true) {
    int buf[4] = {0, 0, 0, 0};
    int len = 4;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return Fail(corruptBase64(si - static_cast<std::size_t>(j)));
      }
      const char in = src[si++];
      if (int v = base64Value(static_cast<unsigned char>(in)); v >= 0) {
        buf[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return Fail(corruptBase64(si - 1));
      if (j == 2) {
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return Fail(corruptBase64(src.size()));
        if (src[si] != '=') return Fail(corruptBase64(si - 1));
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return Fail(corruptBase64(si));
      len = j;
      last = true;
      break;
    }
    const unsigned v = static_cast<unsigned>(buf[0]) << 18 | static_cast<unsigned>(buf[1]) << 12 |
                       static_cast<unsigned>(buf[2]) << 6 | static_cast<unsigned>(buf[3]);
    out.push_back(static_cast<char>(v >> 16));
    if (len >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (len == 4) out.push_back(static_cast<char>(v & 0xff));
    if (last) return out;
  }
}

namespace {

EVP_MD* sha256Algorithm() {
  // Kept for the process's life: freeing it at exit could race OpenSSL's
  // own cleanup.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

[[noreturn]] void digestFailed() {
  std::fprintf(stderr, "SHA-256 failed\n");
  std::abort();
}

}  // namespace

struct Sha256::state {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<state>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (sha256Algorithm() == nullptr || state_->ctx == nullptr ||
      EVP_DigestInit_ex2(state_->ctx, sha256Algorithm(), nullptr) != 1) {
    digestFailed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) digestFailed();
}

std::string Sha256::HexFinal() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &n) != 1 ||
      EVP_DigestInit_ex2(state_->ctx, sha256Algorithm(), nullptr) != 1) {
    digestFailed();
  }
  return LowerHex(md, n);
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
