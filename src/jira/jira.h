// A small client of Jira's REST API (version 3): search by JQL, comment,
// and move an issue through a transition chosen by name. Every request
// carries HTTP Basic of the account's e-mail and API token.
//
// A package of its own rather than a file of tracker: it is a whole client
// with a typed surface (issues, transitions by id and by name) and tests at
// that surface, and its exchange is not the connectors' shared frame (every
// answer must come whole; a refused status names the path, never the host).
// The tracker's Jira connector is a thin adapter over it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zk::jira {

using base::Context;
using base::Error;
using base::Result;

struct Issue {
  std::string Key;
  std::string Summary;
  std::string Status;  // the status name
};

class Client {
 public:
  Client(std::string base_url, std::string email, std::string token);

  // The first page of issues the JQL selects, in answer order.
  Result<std::vector<Issue>> Search(const Context& ctx, std::string_view jql) const;
  // Posts text as one paragraph of one rich-text document.
  Result<> AddComment(const Context& ctx, std::string_view key, std::string_view text) const;
  // Transition ids by ASCII-lower-cased name; of two names that lower-case
  // alike, the later in the answer wins.
  Result<std::map<std::string, std::string>> Transitions(const Context& ctx, std::string_view key) const;
  Result<> Transition(const Context& ctx, std::string_view key, std::string_view id) const;
  // Applies the transition whose name matches ignoring ASCII case.
  Result<> TransitionByName(const Context& ctx, std::string_view key, std::string_view name) const;

 private:
  // The answer body of a 2xx; any other status is "jira %s %s: status %d:
  // %s" with the path, never the host.
  Result<std::string> call(const Context& ctx, std::string_view method, std::string_view path,
                           const std::string* body) const;
  std::string authHeader() const;

  std::string base_url_;
  std::string email_;
  std::string token_;
};

// How long one request may take: a first page of a search answers well
// within it, and a Jira that is down holds a tracker sync no longer.
inline constexpr std::chrono::seconds kRequestTimeout{30};

// A client on the shared HTTP client of kRequestTimeout, redirects followed.
Client New(std::string base_url, std::string email, std::string token);

}  // namespace zk::jira
