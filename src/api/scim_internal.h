// SCIM 2.0 user provisioning: the part account management needs (user
// names, display names, the active flag), in SCIM's shapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zk::api {

// The user name of a filter `userName eq "name"` (keyword case ignored,
// exactly one blank before eq); nullopt for any other filter.
std::optional<std::string> scimFilterUserName(std::string_view filter);
// The error schema with status as text, sent with that status.
void scimError(Response& w, int status, std::string_view detail);

void scimCreateUser(Server& s, Request& r, Response& w);
void scimListUsers(Server& s, Request& r, Response& w);
void scimGetUser(Server& s, Request& r, Response& w);
void scimReplaceUser(Server& s, Request& r, Response& w);
void scimPatchUser(Server& s, Request& r, Response& w);
void scimDeleteUser(Server& s, Request& r, Response& w);

}  // namespace zk::api
