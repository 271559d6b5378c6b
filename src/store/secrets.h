// Secrets at rest: sealing the secret columns with the store's key.
#pragma once

#include "store/store.h"

namespace zk::store {

// Seals every secret still stored in plain.
Result<> EncryptExistingSecrets(Store& s, const Ctx& ctx);

}  // namespace zk::store
