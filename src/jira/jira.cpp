/*
 * Searches issues, adds comments and moves issues through their workflow over Jira's REST API.
 * Each operation builds a path and, where needed, a JSON body, and sends them through call, which
 * adds the credentials. Answers that matter are decoded into the private structs below, whose
 * JSONFields overloads tie JSON names to members; the others are dropped once the call has
 * succeeded. Errors come back in the Result, and the first one ends the operation. Paths that name
 * an issue come from issuePath.
 */
#include "jira/jira.h"

#include <optional>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "httpc/call.h"

namespace zk::jira {

namespace {

namespace json = base::json;

struct statusField {
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, statusField& s) {
  io.Field("name", s.Name);
}

// Summary and status name are what toIssue needs from the nested "fields" object; the key stands
// beside that object, in issueEnvelope.
struct issueFields {
  std::string Summary;
  statusField Status;
};
template <class Io>
void JSONFields(Io& io, issueFields& f) {
  io.Field("summary", f.Summary);
  io.Field("status", f.Status);
}

struct issueEnvelope {
  std::string Key;
  issueFields Fields;
};
template <class Io>
void JSONFields(Io& io, issueEnvelope& e) {
  io.Field("key", e.Key);
  io.Field("fields", e.Fields);
}

struct searchAnswer {
  std::vector<issueEnvelope> Issues;
};
template <class Io>
void JSONFields(Io& io, searchAnswer& a) {
  io.Field("issues", a.Issues);
}

struct transition {
  std::string ID;
  std::string Name;
};
template <class Io>
void JSONFields(Io& io, transition& t) {
  io.Field("id", t.ID);
  io.Field("name", t.Name);
}

struct transitionsAnswer {
  std::vector<transition> Transitions;
};
template <class Io>
void JSONFields(Io& io, transitionsAnswer& a) {
  io.Field("transitions", a.Transitions);
}

Issue toIssue(const issueEnvelope& e) { return Issue{e.Key, e.Fields.Summary, e.Fields.Status.Name}; }

// Only A-Z change: a status name must match the way Jira's names compare
// here, whatever other letters they hold.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of a multi-byte UTF-8 letter lie outside A-Z, so they pass through unchanged: "In
    // Progress" becomes "in progress", while an accented capital stays a capital.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole comment as one text node of one paragraph; line breaks stay in it.
std::string adfDoc(std::string_view text) {
  // For the text hi this writes
  // {"body":{"content":[{"content":[{"text":"hi","type":"text"}],"type":"paragraph"}],"type":"doc","version":1}}.
  // Each Begin needs its End in reverse order, so a new node must be closed before the "type" of
  // the one around it is written.
  json::Writer w;
  w.BeginObject();
  w.Key("body");
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("text");
  w.String(text);
  w.Key("type");
  w.String("text");
  w.EndObject();
  w.EndArray();
  w.Key("type");
  w.String("paragraph");
  w.EndObject();
  w.EndArray();
  w.Key("type");
  w.String("doc");
  w.Key("version");
  w.Int(1);
  w.EndObject();
  w.EndObject();
  return w.buffer();
}

// The issue's path: the key as one escaped segment, so that no key read
// from an answer can point a credentialed request elsewhere.
Result<std::string> issuePath(std::string_view key, std::string_view rest) {
  // Dots are legal in a path segment, so escaping does not help here: URL resolution reads these
  // two as the current and the parent level, which would change the path.
  if (key == "." || key == "..") {
    return base::Fail(base::Errorf("jira: issue key %q is not a path segment; nothing was sent", key));
  }
  return "/rest/api/3/issue/" + base::PathEscape(key) + std::string(rest);
}

}  // namespace

Client::Client(std::string base_url, std::string email, std::string token)
    : base_url_(std::move(base_url)), email_(std::move(email)), token_(std::move(token)) {}

Client New(std::string base_url, std::string email, std::string token) {
  return Client(std::move(base_url), std::move(email), std::move(token));
}

// HTTP Basic splits the pair at its first colon, so the token may hold one but the email may not.
std::string Client::authHeader() const { return "Basic " + base::Base64Encode(email_ + ":" + token_); }

Result<std::string> Client::call(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::string* body) const {
  // Paths passed in begin with a slash, so all trailing ones are cut from the base: "x/jira//" and
  // "/rest" join as "x/jira/rest".
  std::string_view root = base_url_;
  while (root.ends_with('/')) root.remove_suffix(1);
  auto req = httpc::NewRequest(method, std::string(root) + std::string(path), body ? *body : std::string());
  if (!req) return base::Fail(httpc::WithoutURLSecrets(req.error()));
  // This assignment replaces the whole header list, so Content-Type has to be added after it; a
  // null body sends none.
  req->Header = {{"Authorization", authHeader()}, {"Accept", "application/json"}};
  if (body) req->Header.push_back({"Content-Type", "application/json"});
  // Any answer must have come whole, a refused one too.
  return httpc::Call(ctx, httpc::SharedClient(kRequestTimeout), *req, base::Sprintf("jira %s %s", method, path),
                     {.Body = httpc::BodyRule::Whole});
}

Result<std::vector<Issue>> Client::Search(const Context& ctx, std::string_view jql) const {
  auto body = json::MarshalObject([&](json::ObjectWriter& o) {
    // A further field in Issue has to be asked for here, and added to issueFields and toIssue as
    // well.
    o.Field("fields", std::vector<std::string>{"summary", "status"}).Field("jql", std::string(jql));
  });
  auto got = call(ctx, "POST", "/rest/api/3/search", &*body);
  if (!got) return base::Fail(got.error());
  searchAnswer answer;
  if (auto r = json::Unmarshal(*got, answer); !r) return base::Fail(base::Errorf("jira: decode search: %w", r.error()));
  std::vector<Issue> issues;
  for (const auto& e : answer.Issues) issues.push_back(toIssue(e));
  return issues;
}

Result<> Client::AddComment(const Context& ctx, std::string_view key, std::string_view text) const {
  auto path = issuePath(key, "/comment");
  if (!path) return base::Fail(path.error());
  const std::string body = adfDoc(text);
  auto got = call(ctx, "POST", *path, &body);
  if (!got) return base::Fail(got.error());
  return {};
}

Result<std::map<std::string, std::string>> Client::Transitions(const Context& ctx, std::string_view key) const {
  auto path = issuePath(key, "/transitions");
  if (!path) return base::Fail(path.error());
  auto got = call(ctx, "GET", *path, nullptr);
  if (!got) return base::Fail(got.error());
  transitionsAnswer answer;
  if (auto r = json::Unmarshal(*got, answer); !r) {
    return base::Fail(base::Errorf("jira: decode transitions: %w", r.error()));
  }
  std::map<std::string, std::string> ids;
  // Keys are lowercased to suit the lookup in TransitionByName. Where two names differ only in the
  // case of A-Z, the later one in the answer replaces the earlier.
  for (const auto& t : answer.Transitions) ids[lower(t.Name)] = t.ID;
  return ids;
}

// The id is sent as given, without a check against what the issue offers; Transitions yields the
// ids to use.
Result<> Client::Transition(const Context& ctx, std::string_view key, std::string_view id) const {
  auto path = issuePath(key, "/transitions");
  if (!path) return base::Fail(path.error());
  json::Writer w;
  w.BeginObject();
  w.Key("transition");
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.EndObject();
  w.EndObject();
  auto got = call(ctx, "POST", *path, &w.buffer());
  if (!got) return base::Fail(got.error());
  return {};
}

Result<> Client::TransitionByName(const Context& ctx, std::string_view key, std::string_view name) const {
  // The ids are fetched anew for this issue on each call, so a move by name costs two requests.
  // The name is that of the transition, not of the status it leads to: "DONE" finds one called
  // "Done". If none matches, the error quotes the name as the caller wrote it, and nothing is
  // posted.
  auto ids = Transitions(ctx, key);
  if (!ids) return base::Fail(ids.error());
  auto it = ids->find(lower(name));
  if (it == ids->end()) return base::Fail(base::Errorf("jira: no transition %q available on %s", name, key));
  return Transition(ctx, key, it->second);
}

}  // namespace zk::jira
