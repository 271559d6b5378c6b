// Secrets at rest: the key file and AES-256-GCM sealing of secret columns.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/digest.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "store/secrets.h"
#include "store/secrets_internal.h"
#include "store/settings_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Written after the key bytes once the database's audit chain is sealed.
constexpr std::string_view kAuditSealMark = "\nzelto audit chain sealed\n";
// Written after the key bytes of a key made for a database whose own key
// file was missing.
constexpr std::string_view kLostKeyMark = "\nzelto key made after the database's own was lost\n";
// Written after the key bytes once the chain's tip is kept beside the key:
// from then on a tip file that is gone is a loss, not a first start.
constexpr std::string_view kTipKeptMark = "\nzelto audit tip kept beside this key\n";
// Written once the tip file's records are sealed with a key of their own.
constexpr std::string_view kTipApartMark = "\nzelto audit tip file sealed with its own key\n";

Result<std::string> readKey(const std::string& path, const std::string& data) {
  if (data.size() < kKeySize) return Fail(Errorf("key file %s is too short (need >=32 bytes)", path));
  return data.substr(0, kKeySize);
}

// Creates the key file without ever replacing one: the key is written to a
// private temporary file, then hard-linked into place. A process that loses
// the race reads the winner's file, which is complete before it is linked.
Result<std::string> createKey(const std::string& path, std::string_view mark = {}) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1)
    return Fail(Errorf("generate key: %w", base::NewError("secure random source failed")));
  std::string tmpl = base::JoinPath({base::DirPath(path), ".secret.key.XXXXXX"});
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(Errorf("write key %s: %w", path, base::MakePathError("open", tmpl, errno)));
  auto fail = [&](const char* op, int err) -> Result<std::string> {
    close(fd);
    unlink(tmpl.c_str());
    return Fail(Errorf("write key %s: %w", path, base::MakePathError(op, tmpl, err)));
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  const std::string file = key + std::string(mark);
  size_t off = 0;
  while (off < file.size()) {
    ssize_t n = write(fd, file.data() + off, file.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return Fail(Errorf("write key %s: %w", path, base::MakePathError("close", tmpl, err)));
  }
  int rc = link(tmpl.c_str(), path.c_str());
  int err = errno;
  unlink(tmpl.c_str());
  if (rc == 0) return key;
  if (err != EEXIST) return Fail(Errorf("write key %s: %w", path, base::MakePathError("link", path, err)));
  auto data = base::ReadFile(path);
  if (!data) return Fail(Errorf("read key file %s: %w", path, data.error()));
  return readKey(path, *data);
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The plain text of a sealed value, or nullopt when it cannot be opened.
std::optional<std::string> openSealed(const std::string& key, std::string_view stored) {
  if (key.size() != kKeySize || !stored.starts_with(kSealedPrefix)) return std::nullopt;
  auto raw = base::Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  size_t ct_len = raw->size() - kNonceSize - kTagSize;
  CipherCtx c;
  if (!c.p) return std::nullopt;
  std::string plain(ct_len, '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1)
    return std::nullopt;
  if (ct_len > 0 && EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                                      static_cast<int>(ct_len)) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(bytes + kNonceSize + ct_len)) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) return std::nullopt;
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

bool isSealed(std::string_view v) { return v.starts_with(kSealedPrefix); }

// Sealed values of every secret column; a table an older database lacks is
// skipped.
// clang-format off
constexpr const char* kSealedValueCounts[] = {
    "SELECT COUNT(*) FROM github_config WHERE token LIKE ?",
    "SELECT COUNT(*) FROM forge_config WHERE token LIKE ?",
    "SELECT COUNT(*) FROM tracker_config WHERE token LIKE ?",
    "SELECT COUNT(*) FROM jira_config WHERE api_token LIKE ?",
    "SELECT COUNT(*) FROM notify_target WHERE token LIKE ?",
    "SELECT COUNT(*) FROM sso_config WHERE client_secret LIKE ?",
    "SELECT COUNT(*) FROM saml_config WHERE sp_key LIKE ?",
    "SELECT COUNT(*) FROM settings WHERE key = 'enroll_profile' AND value LIKE '%' || ?",
};
// clang-format on

}  // namespace

Result<keyedHistory> sealedHistory(Store& s) {
  keyedHistory h;
  auto audit = db(s).QueryRow("SELECT EXISTS (SELECT 1 FROM audit_log), EXISTS (SELECT 1 FROM settings WHERE key = ?)",
                              {kAuditTipSetting});
  if (!audit) return Fail(audit.error());
  RowReader a(*audit);
  const bool rows = a.Int() != 0;
  const bool tip = a.Int() != 0;
  if (auto r = a.Done(); !r) return Fail(r.error());
  h.audit_rows = rows || tip;
  for (const char* sql : kSealedValueCounts) {
    auto row = db(s).QueryRow(sql, {std::string(kSealedPrefix) + "%"});
    if (!row) {
      if (IsStorageFailure(row.error())) return Fail(row.error());
      continue;  // a table an older database lacks
    }
    h.sealed_values += row->Int(0);
  }
  return h;
}

std::string KeyPathFor(const std::string& db_path) { return base::JoinPath({base::DirPath(db_path), "secret.key"}); }

Result<std::string> LoadOrCreateKey(const std::string& path) {
  auto data = base::ReadFile(path);
  if (data) return readKey(path, *data);
  if (!base::Is(data.error(), base::ErrNotExist())) return Fail(Errorf("read key file %s: %w", path, data.error()));
  return createKey(path);
}

Result<> LoadStoreKey(Store& s, const std::string& path) {
  if (std::string why = DataFolderRefusal(base::DirPath(path)); !why.empty()) return Fail(base::NewError(why));
  auto file = readKeyFile(path);
  if (file) {
    if (std::string why = keyFileDistrust(path, file->st); !why.empty()) return Fail(base::NewError(why));
    auto key = readKey(path, file->data);
    if (!key) return Fail(key.error());
    s.SetSecretKey(std::move(*key));
    return {};
  }
  if (!base::Is(file.error(), base::ErrNotExist())) return Fail(Errorf("read key file %s: %w", path, file.error()));
  auto made = sealedHistory(s);
  if (!made) return Fail(Errorf("key file %s is missing: %w", path, made.error()));
  auto key = createKey(path, made->any() ? kLostKeyMark : std::string_view());
  if (!key) return Fail(key.error());
  s.SetSecretKey(std::move(*key));
  return {};
}

namespace {

// Whether the key file at path carries mark after its key bytes. Only a
// regular file can carry one: reading a pipe or a device again would wait
// on a writer that has gone.
Result<bool> keyFileCarries(const std::string& path, std::string_view mark) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  auto file = readKeyFile(path);
  if (!file) return Fail(Errorf("read key file %s: %w", path, file.error()));
  const std::string& data = file->data;
  return data.size() > kKeySize && data.find(mark, kKeySize) != std::string::npos;
}

}  // namespace

Result<bool> keyFileSealsAudit(const std::string& path) { return keyFileCarries(path, kAuditSealMark); }

Result<bool> keyFileReplacesLostKey(const std::string& path) { return keyFileCarries(path, kLostKeyMark); }

Result<bool> keyFileKeepsAuditTip(const std::string& path) { return keyFileCarries(path, kTipKeptMark); }

Result<bool> keyFileAsksReanchor(const std::string& path) { return keyFileCarries(path, kReanchorLine); }

Result<bool> keyFileSealsTipApart(const std::string& path) { return keyFileCarries(path, kTipApartMark); }

namespace {

// Appends mark after the key bytes, which readers of the key ignore.
Result<> markKeyFile(const std::string& path, std::string_view mark) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("mark key file %s: %w", path, base::MakePathError("open", path, errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(Errorf("mark key file %s: %w", path, base::NewError("not a regular file")));
  }
  size_t off = 0;
  while (off < mark.size()) {
    ssize_t n = write(fd, mark.data() + off, mark.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(Errorf("mark key file %s: %w", path, base::MakePathError("write", path, err)));
    }
    off += static_cast<size_t>(n);
  }
  int err = fsync(fd) == 0 ? 0 : errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail(Errorf("mark key file %s: %w", path, base::MakePathError("sync", path, err)));
  return {};
}

}  // namespace

Result<> markKeyFileSealsAudit(const std::string& path) { return markKeyFile(path, kAuditSealMark); }

Result<> markKeyFileKeepsAuditTip(const std::string& path) { return markKeyFile(path, kTipKeptMark); }

Result<> markKeyFileSealsTipApart(const std::string& path) { return markKeyFile(path, kTipApartMark); }

// The line comes out with the line break after it: the key bytes and the
// marks around it stay as they were, and only the tail of the file is
// written.
Result<> removeReanchorLine(const std::string& path) {
  auto fail = [&](const char* op, int err) -> Result<> {
    return Fail(Errorf("remove the re-anchor line from %s: %w", path, base::MakePathError(op, path, err)));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("open", EINVAL);
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  const ssize_t got = ::pread(fd, data.data(), data.size(), 0);
  if (got != static_cast<ssize_t>(data.size())) {
    close(fd);
    return fail("read", got < 0 ? errno : EIO);
  }
  const size_t at = data.find(kReanchorLine, kKeySize);
  if (at == std::string::npos) {
    close(fd);
    return {};
  }
  // The line break before it may end a mark, which must stay whole.
  const size_t from = at;
  size_t to = at + kReanchorLine.size();
  if (to < data.size() && data[to] == '\n') ++to;
  const std::string tail = data.substr(to);
  int err = 0;
  if (!tail.empty() &&
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(from)) != static_cast<ssize_t>(tail.size()))
    err = errno ? errno : EIO;
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(from + tail.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  close(fd);
  if (err != 0) return fail("write", err);
  return {};
}

Result<std::string> encryptSecret(const Store& s, std::string_view plain) {
  if (plain.empty()) return std::string();
  if (isSealed(plain)) return std::string(plain);
  if (secretKey(s).size() != kKeySize)
    return Fail(base::NewError("seal secret: the store has no secrets key; nothing was stored"));
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, kNonceSize) != 1)
    return Fail(base::NewError("seal secret: secure random source failed; nothing was stored"));
  CipherCtx c;
  std::string out(reinterpret_cast<const char*>(nonce), kNonceSize);
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(secretKey(s).data()), nonce) !=
          1 ||
      EVP_EncryptUpdate(c.p, buf + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.p, buf + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, buf + kNonceSize + len + fin) != 1)
    return Fail(base::NewError("seal secret: the cipher could not be set up; nothing was stored"));
  return std::string(kSealedPrefix) + base::Base64Encode(out);
}

std::string decryptSecret(const Store& s, std::string_view stored) {
  if (!isSealed(stored) || secretKey(s).empty()) return std::string(stored);
  auto plain = openSealed(secretKey(s), stored);
  return plain ? *plain : std::string(stored);
}

Result<std::string> OpenSecretForUse(const Store& s, std::string_view stored, std::string_view record) {
  if (!isSealed(stored)) return std::string(stored);
  auto plain = openSealed(secretKey(s), stored);
  if (!plain)
    return Fail(
        Errorf("%s: the stored secret is sealed and cannot be opened with this database's secret.key (the key file was "
               "replaced or the value is damaged); nothing was sent; set the secret again",
               record));
  return *plain;
}

namespace {

// Seals every plain non-empty value of one column, row by row: all rows are
// read first, then updated. The statements are fixed texts.
Result<> sealColumn(Store& s, const char* select_sql, const char* update_sql, size_t key_cols) {
  auto rows = db(s).Query(select_sql);
  if (!rows) return Fail(rows.error());
  for (const Row& r : *rows) {
    // The key columns come first, the value last; the update binds the
    // sealed value, then the keys.
    RowReader c(r);
    Params p{Value()};
    for (size_t i = 0; i < key_cols; ++i) p.push_back(c.Text());
    std::string v = c.Text();
    if (auto done = c.Done(); !done) return Fail(done.error());
    if (v.empty() || isSealed(v)) continue;
    auto sealed = encryptSecret(s, v);
    if (!sealed) return Fail(sealed.error());
    p[0] = std::move(*sealed);
    if (auto u = db(s).Exec(update_sql, p); !u) return Fail(u.error());
  }
  return {};
}

}  // namespace

Result<> EncryptExistingSecrets(Store& s, const base::Context& ctx) {
  if (secretKey(s).empty()) return {};
  if (Error e = ctx.Err()) return Fail(e);
  struct Col {
    const char* select;
    const char* update;
    size_t keys;
  };
  // clang-format off
  const Col cols[] = {
      {"SELECT project, token FROM github_config", "UPDATE github_config SET token = ? WHERE project = ?", 1},
      {"SELECT project, token FROM forge_config", "UPDATE forge_config SET token = ? WHERE project = ?", 1},
      {"SELECT project, token FROM tracker_config", "UPDATE tracker_config SET token = ? WHERE project = ?", 1},
      {"SELECT project, api_token FROM jira_config", "UPDATE jira_config SET api_token = ? WHERE project = ?", 1},
      {"SELECT project, target, token FROM notify_target",
       "UPDATE notify_target SET token = ? WHERE project = ? AND target = ?", 2},
  };
  // clang-format on
  for (const Col& c : cols) {
    if (auto r = sealColumn(s, c.select, c.update, c.keys); !r) return r;
  }
  // The single-row sign-on tables: a missing row or a failed read skips.
  // clang-format off
  const Col single[] = {
      {"SELECT id, client_secret FROM sso_config WHERE id = 'default'",
       "UPDATE sso_config SET client_secret = ? WHERE id = ?", 1},
      {"SELECT id, sp_key FROM saml_config WHERE id = 'default'", "UPDATE saml_config SET sp_key = ? WHERE id = ?",
       1},
  };
  // clang-format on
  for (const Col& c : single) {
    auto rows = db(s).Query(c.select);
    if (!rows) continue;
    if (auto r = sealColumn(s, c.select, c.update, c.keys); !r) return r;
  }
  auto got = getSetting(s, ctx, "enroll_profile");
  if (!got) return Fail(got.error());
  if (!*got) return {};
  auto profile = decodeEnrollProfile(**got);
  if (!profile) return {};  // left alone
  if (!profile->FrontierEndpoints) return {};
  bool any_plain = false;
  for (const auto& ep : *profile->FrontierEndpoints) {
    if (!ep.APIKey.empty() && !isSealed(ep.APIKey)) any_plain = true;
  }
  if (!any_plain) return {};
  for (auto& ep : *profile->FrontierEndpoints) {
    auto sealed = encryptSecret(s, ep.APIKey);
    if (!sealed) return Fail(sealed.error());
    ep.APIKey = *sealed;
  }
  auto text = encodeEnrollProfile(*profile);
  if (!text) return Fail(text.error());
  return setSetting(s, ctx, "enroll_profile", *text);
}

}  // namespace zk::store
