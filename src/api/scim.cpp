#include <string>
#include <vector>

#include "api/respond_internal.h"
#include "api/scim_internal.h"
#include "api/server.h"
#include "api/sso_internal.h"
#include "base/format.h"
#include "base/text.h"
#include "store/access/accounts.h"
#include "store/store.h"
#include "wire/messages.h"
#include "wire/tokens.h"

namespace zk::api {

namespace json = base::json;
using zk::wire::Account;

namespace {

constexpr std::string_view kSCIMUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kSCIMListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr std::string_view kSCIMErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";

struct scimName {
  std::string GivenName;
  std::string FamilyName;
};

template <class Io>
void JSONFields(Io& io, scimName& n) {
  io.Field("givenName", n.GivenName);
  io.Field("familyName", n.FamilyName);
}

struct scimCreateBody {
  std::string UserName;
  std::string DisplayName;
  scimName Name;
  std::optional<bool> Active;
};

template <class Io>
void JSONFields(Io& io, scimCreateBody& b) {
  io.Field("userName", b.UserName);
  io.Field("displayName", b.DisplayName);
  io.Field("name", b.Name);
  io.Field("active", b.Active);
}

struct scimReplaceBody {
  std::optional<bool> Active;
};

template <class Io>
void JSONFields(Io& io, scimReplaceBody& b) {
  io.Field("active", b.Active);
}

struct scimOperation {
  std::string Op;
  std::string Path;
  json::Value Value;
};

template <class Io>
void JSONFields(Io& io, scimOperation& o) {
  io.Field("op", o.Op);
  io.Field("path", o.Path);
  io.Field("value", o.Value);
}

struct scimPatchBody {
  std::vector<scimOperation> Operations;
};

template <class Io>
void JSONFields(Io& io, scimPatchBody& b) {
  io.Field("Operations", b.Operations);
}

// The user resource, always with every key.
struct scimMeta {
  std::string ResourceType = "User";
};

template <class Io>
void JSONFields(Io& io, scimMeta& m) {
  io.Field("resourceType", m.ResourceType);
}

struct scimUser {
  std::vector<std::string> Schemas{std::string(kSCIMUserSchema)};
  std::string ID;
  std::string UserName;
  std::string DisplayName;
  bool Active = false;
  scimMeta Meta;
};

template <class Io>
void JSONFields(Io& io, scimUser& u) {
  io.Field("schemas", u.Schemas);
  io.Field("id", u.ID);
  io.Field("userName", u.UserName);
  io.Field("displayName", u.DisplayName);
  io.Field("active", u.Active);
  io.Field("meta", u.Meta);
}

// No paging: every resource is in the one answer.
struct scimList {
  std::vector<std::string> Schemas{std::string(kSCIMListSchema)};
  int64_t TotalResults = 0;
  std::vector<scimUser> Resources;
};

template <class Io>
void JSONFields(Io& io, scimList& l) {
  io.Field("schemas", l.Schemas);
  io.Field("totalResults", l.TotalResults);
  io.Field("Resources", l.Resources);
}

struct scimErrorBody {
  std::vector<std::string> Schemas{std::string(kSCIMErrorSchema)};
  std::string Status;
  std::string Detail;
};

template <class Io>
void JSONFields(Io& io, scimErrorBody& e) {
  io.Field("schemas", e.Schemas);
  io.Field("status", e.Status);
  io.Field("detail", e.Detail);
}

scimUser scimUserOf(const Account& a) {
  scimUser u;
  u.ID = a.ID;
  u.UserName = a.Username;
  u.DisplayName = a.DisplayName;
  u.Active = !a.Disabled;
  return u;
}

void writeSCIMUserAnswer(Response& w, int status, const Account& a) { writeJSON(w, status, scimUserOf(a)); }

void writeSCIMList(Response& w, const std::vector<Account>& accounts) {
  scimList l;
  for (const Account& a : accounts) l.Resources.push_back(scimUserOf(a));
  l.TotalResults = static_cast<int64_t>(l.Resources.size());
  writeJSON(w, 200, l);
}

// The body as a SCIM refusal when it does not decode.
template <class T>
bool readSCIMBody(Request& r, Response& w, T& out) {
  auto body = r.Body();
  if (!body) {
    scimError(w, 400, body.error().Message());
    return false;
  }
  json::Decoder d(*body);
  if (auto res = d.Decode(out); !res) {
    // A kind mismatch names the type it wanted, which for a record (or a
    // list of them) is one of ours: say which attribute instead.
    if (const auto* te = base::As<json::TypeError>(res.error()); te && te->Type.find('.') != std::string::npos) {
      scimError(w, 400,
                te->Field.empty() ? "the request body must be a JSON object, not " + te->Kind
                                  : base::Sprintf("attribute %q may not be %s %s", te->Field,
                                                  te->Kind == "array" || te->Kind == "object" ? "an" : "a", te->Kind));
      return false;
    }
    scimError(w, 400, res.error().Message());
    return false;
  }
  return true;
}

// The path's account; a failed read and no account are both "user not
// found".
std::optional<Account> scimAccount(Server& s, Request& r, Response& w) {
  auto a = zk::store::GetAccount(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!a || !a->has_value()) {
    scimError(w, 404, "user not found");
    return std::nullopt;
  }
  return std::move(**a);
}

// Sets the account's active flag; an inactive account also loses its live
// tokens. False (with the refusal written) when the flag cannot be set.
bool setSCIMActive(Server& s, Request& r, Response& w, Account& a, bool active) {
  auto st = s.StoreFor(r);
  if (auto done = zk::store::SetAccountDisabled(*st, r.ctx, a.ID, !active); !done) {
    scimError(w, 500, done.error().Message());
    return false;
  }
  a.Disabled = !active;
  if (!active) (void)zk::store::RevokeAccountTokens(*st, r.ctx, a.ID);
  return true;
}

// A boolean as itself, a text "true" in any case as true, anything else
// false.
bool scimActiveValue(const json::Value& v) {
  if (v.Kind == json::Kind::Bool) return v.Boolean;
  if (v.Kind == json::Kind::String) return base::EqualFold(v.Text, "true");
  return false;
}

// The active value an operation sets, or nullopt when it sets none. A
// pathless operation carrying an object names its attributes in it.
std::optional<bool> scimOperationActive(const scimOperation& op) {
  if (!base::EqualFold(op.Op, "replace") && !base::EqualFold(op.Op, "add")) return std::nullopt;
  if (!op.Path.empty() && !base::EqualFold(op.Path, "active")) return std::nullopt;
  if (op.Path.empty() && op.Value.Kind == json::Kind::Object) {
    const json::Value* active = nullptr;
    for (const json::Member& m : op.Value.Members) {
      if (base::EqualFold(m.Key, "active")) active = &m.Value;
    }
    if (active == nullptr) return std::nullopt;
    return scimActiveValue(*active);
  }
  return scimActiveValue(op.Value);
}

}  // namespace

std::optional<std::string> scimFilterUserName(std::string_view filter) {
  constexpr std::string_view kPrefix = "username eq";
  const std::string f = base::TrimSpace(filter);
  if (f.size() < kPrefix.size() || !base::EqualFold(std::string_view(f).substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  std::string name = base::TrimSpace(std::string_view(f).substr(kPrefix.size()));
  const std::size_t first = name.find_first_not_of('"');
  if (first == std::string::npos) return std::nullopt;
  name = name.substr(first, name.find_last_not_of('"') - first + 1);
  return name;
}

void scimError(Response& w, int status, std::string_view detail) {
  scimErrorBody e;
  e.Status = std::to_string(status);
  e.Detail = std::string(detail);
  writeJSON(w, status, e);
}

// An existing name is answered as it stands: a provider that creates
// again finds what it made before.
void scimCreateUser(Server& s, Request& r, Response& w) {
  scimCreateBody body;
  if (!readSCIMBody(r, w, body)) return;
  if (body.UserName.empty()) {
    scimError(w, 400, "userName is required");
    return;
  }
  std::string display = body.DisplayName;
  if (display.empty()) display = base::TrimSpace(body.Name.GivenName + " " + body.Name.FamilyName);
  auto st = s.StoreFor(r);
  if (auto found = zk::store::AccountByUsername(*st, r.ctx, body.UserName); found && found->has_value()) {
    writeSCIMUserAnswer(w, 200, **found);
    return;
  }
  // The provider's people choose their names; none takes the coordinator's.
  if (base::Error refused = zk::wire::ReservedNameRefusal(body.UserName, "a provisioned user's name",
                                                          "provision the user under another name")) {
    scimError(w, 409, refused.Message());
    return;
  }
  auto first = randToken();
  auto second = randToken();
  if (!first || !second) {
    scimError(w, 500, (first ? second.error() : first.error()).Message());
    return;
  }
  // Nobody is told the password: the person signs in through sign-on.
  auto made = zk::store::CreateSSOAccount(*st, r.ctx, body.UserName, *first + *second, display, "user", "", {},
                                          zk::store::AccountOrigin::SCIM);
  if (!made) {
    scimError(w, 400, made.error().Message());
    return;
  }
  if (body.Active == false) {
    (void)zk::store::SetAccountDisabled(*st, r.ctx, made->ID, true);
    made->Disabled = true;
  }
  writeSCIMUserAnswer(w, 201, *made);
}

void scimListUsers(Server& s, Request& r, Response& w) {
  auto st = s.StoreFor(r);
  if (auto name = scimFilterUserName(r.Query("filter"))) {
    std::vector<Account> one;
    if (auto found = zk::store::AccountByUsername(*st, r.ctx, *name); found && found->has_value()) {
      one.push_back(std::move(**found));
    }
    writeSCIMList(w, one);
    return;
  }
  auto all = zk::store::ListAccounts(*st, r.ctx);
  if (!all) {
    scimError(w, 500, all.error().Message());
    return;
  }
  writeSCIMList(w, *all);
}

void scimGetUser(Server& s, Request& r, Response& w) {
  auto a = zk::store::GetAccount(*s.StoreFor(r), r.ctx, r.PathValue("id"));
  if (!a) {
    scimError(w, 500, a.error().Message());
    return;
  }
  if (!a->has_value()) {
    scimError(w, 404, "user not found");
    return;
  }
  writeSCIMUserAnswer(w, 200, **a);
}

void scimReplaceUser(Server& s, Request& r, Response& w) {
  scimReplaceBody body;
  if (!readSCIMBody(r, w, body)) return;
  auto a = scimAccount(s, r, w);
  if (!a) return;
  if (body.Active && !setSCIMActive(s, r, w, *a, *body.Active)) return;
  writeSCIMUserAnswer(w, 200, *a);
}

// Operations apply in order; one that cannot be stored ends the patch with
// the earlier ones kept.
void scimPatchUser(Server& s, Request& r, Response& w) {
  scimPatchBody body;
  if (!readSCIMBody(r, w, body)) return;
  auto a = scimAccount(s, r, w);
  if (!a) return;
  for (const scimOperation& op : body.Operations) {
    auto active = scimOperationActive(op);
    if (!active) continue;
    if (!setSCIMActive(s, r, w, *a, *active)) return;
  }
  writeSCIMUserAnswer(w, 200, *a);
}

// The account stays, disabled, so that what it did keeps a name.
void scimDeleteUser(Server& s, Request& r, Response& w) {
  auto a = scimAccount(s, r, w);
  if (!a) return;
  auto st = s.StoreFor(r);
  if (auto done = zk::store::SetAccountDisabled(*st, r.ctx, a->ID, true); !done) {
    scimError(w, 500, done.error().Message());
    return;
  }
  (void)zk::store::RevokeAccountTokens(*st, r.ctx, a->ID);
  w.SetStatus(204);
}

}  // namespace zk::api
