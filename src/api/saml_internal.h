// SAML sign-on: the configuration routes, our service-provider metadata, the
// redirect to the identity provider and the assertion consumer, which ends in
// the same login session as a password login.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/context.h"
#include "base/error.h"
#include "saml/saml.h"
#include "wire/integrations.h"

namespace zk::api {

inline constexpr std::string_view kSAMLRequestCookie = "zelto_saml_req";
// How long a browser has to come back from the identity provider.
inline constexpr int64_t kSAMLRequestSeconds = 10 * 60;
// A posted SAML response is a signed document of a few KiB, a few hundred
// with many attributes; the route is public, so it takes no more than a
// real post needs.
inline constexpr size_t kSAMLFormMaxBytes = size_t{1} << 20;

// The provider for c, built afresh on every request, with the identity
// provider's metadata from its URL kept a while for the request's tenant:
// the texts of saml::BuildServiceProvider.
base::Result<saml::ServiceProvider> buildSAMLSP(Server& s, const Request& r, const zk::wire::SAMLConfig& c);

// The identity: the first attribute, statement by statement, whose lower-case
// "name friendlyName" holds "email" and whose first value is an address (it
// holds "@"); else the subject's NameID; "" when neither.
std::string samlEmail(const saml::Assertion& a);
// The first attribute whose lower-case "name friendlyName" holds "name" but
// not "username" and that has a value: that first value, even an empty one.
std::string samlDisplayName(const saml::Assertion& a);

void getSAML(Server& s, Request& r, Response& w);
void setSAML(Server& s, Request& r, Response& w);
void samlMetadata(Server& s, Request& r, Response& w);
void samlLogin(Server& s, Request& r, Response& w);
void samlACS(Server& s, Request& r, Response& w);

}  // namespace zk::api
