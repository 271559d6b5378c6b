// Secrets at rest: sealing the secret columns with the store's key.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace zk::store {

// Seals every secret still stored in plain.
Result<> EncryptExistingSecrets(Store& s, const base::Context& ctx);

// A secret as a listing handed it out, checked just before it leaves the
// process as a credential: one that is still sealed (the key file was
// replaced, or the value is damaged) is refused with an error naming
// record, so that it is never sent.
Result<std::string> OpenSecretForUse(const Store& s, std::string_view value, std::string_view record);

}  // namespace zk::store
