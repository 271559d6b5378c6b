// Secrets at rest: the key file beside the database, and sealing the secret
// columns with the store's key.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace zk::store {

// The key file is "secret.key" beside the database file.
std::string KeyPathFor(const std::string& db_path);
// Why the folder dir may not hold a database and its key, in an operator's
// words; "" when it may (or when it is no folder, which opening says). It
// may not when another user may write it: a folder another user owns (root
// aside), one whose mode lets others write, a shared one such as /tmp.
std::string DataFolderRefusal(const std::string& dir);
// Loads the 32-byte key at path, creating it (mode 0600, race-free) when the
// file does not exist.
Result<std::string> LoadOrCreateKey(const std::string& path);
// LoadOrCreateKey for the store s, which it is given, refusing a data
// folder that DataFolderRefusal refuses and a key file that another user
// owns or may write or read (never read through a symbolic link). A file
// missing beside a database that already holds audit rows or sealed secrets
// is no first start: the key made then carries a mark that the database's
// own key was lost, and SealAuditChain never seals that chain under it.
Result<> LoadStoreKey(Store& s, const std::string& path);

// Seals every secret still stored in plain.
Result<> EncryptExistingSecrets(Store& s, const base::Context& ctx);

// A secret as a listing handed it out, checked just before it leaves the
// process as a credential: one that is still sealed (the key file was
// replaced, or the value is damaged) is refused with an error naming
// record, so that it is never sent.
Result<std::string> OpenSecretForUse(const Store& s, std::string_view value, std::string_view record);

}  // namespace zk::store
