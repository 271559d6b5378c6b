// The key file beside the database with the marks it carries, and sealing
// single values with the store's key: the ground that access and audit both
// stand on.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/store.h"

namespace zk::store {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// Seals a value for storage: "" stays "", a sealed value stays as it is,
// no key is a refusal.
Result<std::string> encryptSecret(const Store& s, std::string_view plain);
// Opens a stored value; a plain value, or one that cannot be opened, comes
// back as stored. For list reads and display.
std::string decryptSecret(const Store& s, std::string_view stored);

// Whether the key file at path says that the audit chain of its database
// was sealed under it. The mark lives beside the key, out of reach of
// whoever can write the database but not read the key.
Result<bool> keyFileSealsAudit(const std::string& path);
// Appends that mark after the key bytes, which readers of the key ignore.
Result<> markKeyFileSealsAudit(const std::string& path);
// Whether the key file at path was made for a database whose own key was
// lost (LoadStoreKey): a chain made under that key cannot be checked with it.
Result<bool> keyFileReplacesLostKey(const std::string& path);
// Whether the key file says that the chain's tip has been kept beside it,
// and the mark that says so. Only the key's owner can write the key file,
// so a tip file deleted by whoever can write the folder stays a loss.
Result<bool> keyFileKeepsAuditTip(const std::string& path);
Result<> markKeyFileKeepsAuditTip(const std::string& path);
// Whether the key file says that the tip file's records are sealed with a
// key of their own, and the mark that says so: from then on a record of the
// older form, sealed as the database's own tip is, never anchors the chain.
Result<bool> keyFileSealsTipApart(const std::string& path);
Result<> markKeyFileSealsTipApart(const std::string& path);
// The line an operator adds at the end of the key file to go on from a tip
// file that was lost on purpose: the chain is anchored afresh at its newest
// row at the next start, once, and the line is removed.
inline constexpr std::string_view kReanchorLine = "zelto audit tip re-anchor";
Result<bool> keyFileAsksReanchor(const std::string& path);
Result<> removeReanchorLine(const std::string& path);

// ---- who may touch the files beside the database (secrets_keyfiles.cpp) ----

// At most this much of a key file is read: the key and the marks after it.
inline constexpr std::size_t kKeyFileReadLimit = 64 * 1024;
struct keyFileBytes {
  std::string data;
  struct stat st {};
};
// The key file as opened (a link followed: what is judged is its target),
// and what its descriptor says of its owner and mode.
Result<keyFileBytes> readKeyFile(const std::string& path);
// Why the key file at path, as st says, may not be used, in an operator's
// words; "" when it may: another user owns it or may write or read it.
std::string keyFileDistrust(const std::string& path, const struct stat& st);
// Why the tip file at path may not anchor the chain; "" when it may:
// another user owns it or may write it (it holds no secret).
std::string tipFileDistrust(const std::string& path, const struct stat& st, const std::string& key_path);

// What a database holds that only its own key vouches for: audit rows (or
// the chain's recorded tip) and values sealed with it.
struct keyedHistory {
  bool audit_rows = false;
  int64_t sealed_values = 0;
  bool any() const { return audit_rows || sealed_values > 0; }
};
Result<keyedHistory> sealedHistory(Store& s);

// Where the audit chain keeps its newest keyed row, beside the rows themselves
// (a settings row), which a key made for a database with history must see.
inline constexpr std::string_view kAuditTipSetting = "audit_chain_tip";

}  // namespace zk::store
