/*
 * Sends the command line's account, API token and sign-on requests to the coordinator over HTTP.
 * Each function builds a path and, where needed, a body record, then hands both to one helper:
 * answerOf where the answer is decoded into a record, callOf where success or failure is the whole
 * result. The two token-creating calls meet in issueToken, and an empty capability list is turned
 * into null before it is sent. No state is kept between calls; the client and context come in as
 * arguments.
 */
#include "cli/routes_accounts.h"

#include "cli/client_internal.h"

namespace zk::cli {

// An empty capability list goes as null, as the command line has always
// sent one.
std::optional<std::vector<std::string>> capsOrNull(const std::vector<std::string>& caps) {
  // An empty list gives nullopt, while a list of one capability comes back as that same list.
  // CreateToken and GrantTokenCaps both go through here, so the two requests treat "no
  // capabilities" alike.
  if (caps.empty()) return std::nullopt;
  return caps;
}

// The body is filled by position from five strings, so two swapped arguments would still compile
// and would send, say, the password as the display name. Keep this order in step with the fields
// of wire::AccountCreation.
Result<wire::Account> CreateAccount(const Client& c, const base::Context& ctx, const std::string& username,
                                    const std::string& password, const std::string& display_name,
                                    const std::string& role, const std::string& project) {
  const wire::AccountCreation body{username, password, display_name, role, project};
  return answerOf<wire::Account>(c, ctx, "POST", "/accounts", &body, "create account");
}

Result<std::vector<wire::Account>> ListAccounts(const Client& c, const base::Context& ctx) {
  return answerOf<std::vector<wire::Account>>(c, ctx, "GET", "/accounts", kNoBody, "list accounts");
}

// One route serves both directions: disabled=false also posts to /disable, and the flag in the
// body tells the coordinator which is meant.
Result<> SetAccountDisabled(const Client& c, const base::Context& ctx, const std::string& account, bool disabled) {
  const wire::AccountDisable body{disabled};
  return callOf(c, ctx, "POST", "/accounts/" + client::Segment(account) + "/disable", &body, "", 204);
}

Result<> SetAccountRole(const Client& c, const base::Context& ctx, const std::string& account,
                        const std::string& role) {
  const wire::AccountRole body{role};
  return callOf(c, ctx, "POST", "/accounts/" + client::Segment(account) + "/role", &body, "", 204);
}

Result<> DeleteAccount(const Client& c, const base::Context& ctx, const std::string& account) {
  return callOf(c, ctx, "DELETE", "/accounts/" + client::Segment(account), kNoBody, "", 204);
}

namespace {

// The body's type is a template parameter because the callers differ: CreateToken passes a wire
// record, CreateRunnerToken an object built by hand. The body is passed on by address, so it has
// to live until this returns.
template <class B>
Result<wire::IssuedToken> issueToken(const Client& c, const base::Context& ctx, const B& body) {
  return answerOf<wire::IssuedToken>(c, ctx, "POST", "/tokens", &body, "");
}

}  // namespace

Result<std::vector<wire::TokenInfo>> ListTokens(const Client& c, const base::Context& ctx) {
  return answerOf<std::vector<wire::TokenInfo>>(c, ctx, "GET", "/tokens", kNoBody, "");
}

// A false session is left unset rather than sent as false, so true is the one value this request
// ever states. SetTokenSession, in contrast, sends either value outright.
Result<wire::IssuedToken> CreateToken(const Client& c, const base::Context& ctx, const std::string& name,
                                      const std::string& role, const std::string& project,
                                      const std::vector<std::string>& caps, bool session) {
  const wire::TokenCreation body{name, role, project, capsOrNull(caps),
                                 session ? std::optional<bool>(true) : std::nullopt};
  return issueToken(c, ctx, body);
}

// Built by hand instead of from wire::TokenCreation so that the object holds just two keys, for
// example name "ci" and role "runner", with no project, caps or session key.
Result<wire::IssuedToken> CreateRunnerToken(const Client& c, const base::Context& ctx, const std::string& name) {
  auto body = jsonObject([&](base::json::ObjectWriter& o) { o.Field("name", name).Field("role", "runner"); });
  return issueToken(c, ctx, body);
}

Result<wire::TokenSessionMark> SetTokenSession(const Client& c, const base::Context& ctx, const std::string& id,
                                               bool session) {
  const wire::TokenSessionPost body{session};
  return answerOf<wire::TokenSessionMark>(c, ctx, "PATCH", "/tokens/" + client::Segment(id), &body, "");
}

Result<> RevokeToken(const Client& c, const base::Context& ctx, const std::string& id) {
  // Escaped, so that an id can only ever name a token.
  return callOf(c, ctx, "DELETE", "/tokens/" + client::Segment(id), kNoBody, "", 204);
}

Result<TokenStanding> GetSession(const Client& c, const base::Context& ctx) {
  return answerOf<TokenStanding>(c, ctx, "GET", "/session", kNoBody, "");
}

// Returns the answer and the error side by side rather than one or the other, so a caller must
// check Err before relying on Value.
base::WithError<wire::TokenGrant> GrantTokenCaps(const Client& c, const base::Context& ctx, const std::string& id,
                                                 const std::string& name, const std::vector<std::string>& caps) {
  wire::TokenGrantPost body;
  body.Caps = capsOrNull(caps);
  // The id wins: with id "t1" and name "ci", only the id is filled in and the name is dropped.
  // With both empty, the name branch runs and sets an empty name; nothing is refused here.
  if (!id.empty()) {
    body.ID = id;
  } else {
    body.Name = name;
  }
  base::WithError<wire::TokenGrant> out;
  if (auto r = doJSON(c, ctx, "POST", "/tokens/grant", &body, &out.Value, 200); !r) out.Err = r.error();
  return out;
}

Result<wire::SSOView> GetSSO(const Client& c, const base::Context& ctx) {
  return answerOf<wire::SSOView>(c, ctx, "GET", "/sso/config", kNoBody, "get sso");
}

// Takes wire::SSOConfig, while GetSSO returns wire::SSOView, so settings that were read have to be
// put into the other record before they can be written back. The SAML pair below is split the same
// way.
Result<> SetSSO(const Client& c, const base::Context& ctx, const wire::SSOConfig& config) {
  return callOf(c, ctx, "POST", "/sso/config", &config, "set sso", 200);
}

Result<wire::SAMLView> GetSAML(const Client& c, const base::Context& ctx) {
  return answerOf<wire::SAMLView>(c, ctx, "GET", "/saml/config", kNoBody, "get saml");
}

Result<> SetSAML(const Client& c, const base::Context& ctx, const wire::SAMLConfig& config) {
  return callOf(c, ctx, "POST", "/saml/config", &config, "set saml", 200);
}

}  // namespace zk::cli
