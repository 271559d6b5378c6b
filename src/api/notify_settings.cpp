// A project's notification targets, with a test send to each, and its issue
// tracker settings.
#include <algorithm>
#include <string>
#include <vector>

#include "api/egress_rule_internal.h"
#include "api/integrations_internal.h"
#include "api/respond_internal.h"
#include "api/server.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "notify/notify.h"
#include "store/integrations/integrations.h"
#include "store/secrets.h"
#include "store/store.h"
#include "tracker/tracker.h"

namespace zk::api {

namespace json = base::json;

namespace {

// An exact, case-sensitive match against the names a registry supports.
bool isRegistered(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Nil when the test message went out, or the target's minimum severity let
// it drop.
base::Error testSendFailure(const Server& s, const Request& r, const zk::wire::NotifyTarget& t) {
  // Sends one fixed message to one target, using the target's own stored settings, and hands back
  // the first thing that failed. It writes no answer itself, so testNotify can gather one outcome
  // for each target.
  auto& st = *s.StoreFor(r);
  // The stored token is opened just for this send, with a text that names the target and project
  // it is opened for. If it cannot be opened, that error is the target's result and nothing is
  // sent.
  auto token =
      zk::store::OpenSecretForUse(st, t.Token, base::Sprintf("notify target %s of project %q", t.Target, t.Project));
  if (!token) return token.error();
  // MinSeverity is passed along as it is for a real alert, so a target that wants only graver
  // events may drop this info-level one, which still counts as success.
  notify::Config cfg{.Target = t.Target,
                     .URL = t.URL,
                     .Token = std::move(*token),
                     .Channel = t.Channel,
                     .Recipients = t.Recipients,
                     .MinSeverity = t.MinSeverity};
  notify::Event ev{.Kind = "test",
                   .Title = "ZeltoKorva test alert",
                   .Body = "If you can read this, notifications are wired up correctly.",
                   .Project = t.Project,
                   .URL = "",
                   .Severity = std::string(notify::kInfo)};
  if (auto sent = notify::Send(r.ctx, cfg, ev); !sent) return sent.error();
  // An empty Error tests as false, which testNotify reports as "ok".
  return base::Error();
}

}  // namespace

// ---- notification targets ----

void setNotify(Server& s, Request& r, Response& w) {
  zk::wire::NotifyTarget body;
  if (!readJSONBody(r, w, body)) return;
  // The project is settled before anything is stored, and the reads and the delete pass theirs
  // through settingsProject too, so all of them address the same entry.
  body.Project = settingsProject(body.Project);
  const std::vector<std::string> supported = notify::Supported();
  // Checked before the store is touched, so a target name that notify does not support is never
  // saved; the 400 lists the names that would do.
  if (!isRegistered(supported, body.Target)) {
    writeError(w, 400, "unknown notify target; supported: " + base::JoinStrings(supported, ", "));
    return;
  }
  // On refusal this returns without writing anything more, as readJSONBody's failure does above.
  if (!storableAddress(r, w, body.URL)) return;
  if (auto res = zk::store::SetNotifyTarget(*s.StoreFor(r), r.ctx, body); !res)
    return writeFailure(w, res.error(), {}, {400});
  // The answer repeats only the project, the target and the address in its display form; a token
  // that was sent is not echoed.
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("project", body.Project).Field("target", body.Target).Field("url", base::ShowURL(body.URL));
  });
}

void getNotify(Server& s, Request& r, Response& w) {
  const std::string project = settingsProject(r.Query("project"));
  auto targets = zk::store::ListNotifyTargets(*s.StoreFor(r), r.ctx, project);
  if (!targets) return writeFailure(w, targets.error());
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("project", project);
    json::Writer& jw = o.writer();
    jw.Key("targets");
    jw.BeginArray();
    // Each target is written with its settings, but of its token only whether there is one, as
    // hasToken.
    for (const auto& t : *targets) {
      jw.BeginObject();
      json::ObjectWriter(jw)
          .Field("target", t.Target)
          .Field("url", base::ShowURL(t.URL))
          .Field("channel", t.Channel)
          .Field("recipients", t.Recipients)
          .Field("minSeverity", t.MinSeverity)
          .Field("hasToken", !t.Token.empty());
      jw.EndObject();
    }
    jw.EndArray();
    // The same list that setNotify checks against, so a client can tell which targets it may set.
    o.Field("supported", notify::Supported());
  });
}

void deleteNotify(Server& s, Request& r, Response& w) {
  if (auto res =
          zk::store::DeleteNotifyTarget(*s.StoreFor(r), r.ctx, settingsProject(r.Query("project")), r.Query("target"));
      !res) {
    writeFailure(w, res.error());
    return;
  }
  // 204 has no body, so nothing is written after the status.
  w.SetStatus(204);
}

// The targets are tried one after another, so the answer waits for the
// slowest; a failed send is a result, never an HTTP error.
void testNotify(Server& s, Request& r, Response& w) {
  const std::string project = settingsProject(r.Query("project"));
  auto targets = zk::store::ListNotifyTargets(*s.StoreFor(r), r.ctx, project);
  // Failing to read the list is the one error answer here; once the sends begin, the answer is
  // 200.
  if (!targets) return writeFailure(w, targets.error());
  std::vector<std::pair<std::string, base::Error>> results;  // target, failure
  // A failure does not stop the loop, so the targets after it are still tried, and results keeps
  // the order of the list. The answer is begun only after the last send.
  for (const auto& t : *targets) results.emplace_back(t.Target, testSendFailure(s, r, t));
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    // "sent" counts the targets tried, failed ones included: three targets with one failure give
    // 3, and the failure shows in results.
    o.Field("project", project).Field("sent", static_cast<int64_t>(targets->size()));
    json::Writer& jw = o.writer();
    jw.Key("results");
    jw.BeginArray();
    for (const auto& [target, failure] : results) {
      jw.BeginObject();
      json::ObjectWriter result(jw);
      result.Field("status", std::string(failure ? "error" : "ok")).Field("target", target);
      // Only a failed target has an "error" field; the others carry status and target alone.
      if (failure) result.Field("error", failure.Message());
      jw.EndObject();
    }
    jw.EndArray();
  });
}

// ---- tracker ----

void setTracker(Server& s, Request& r, Response& w) {
  zk::wire::TrackerConfig body;
  if (!readJSONBody(r, w, body)) return;
  body.Project = settingsProject(body.Project);
  const std::vector<std::string> supported = tracker::Supported();
  // As in setNotify, the provider is checked before the address and the store, so an unknown one
  // leaves the present settings alone.
  if (!isRegistered(supported, body.Provider)) {
    writeError(w, 400, "unknown tracker provider; supported: " + base::JoinStrings(supported, ", "));
    return;
  }
  if (!storableAddress(r, w, body.BaseURL)) return;
  if (auto res = zk::store::SetTrackerConfig(*s.StoreFor(r), r.ctx, body); !res)
    return writeFailure(w, res.error(), {}, {400});
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    o.Field("project", body.Project).Field("provider", body.Provider).Field("baseUrl", body.BaseURL);
  });
}

void getTracker(Server& s, Request& r, Response& w) {
  const std::string project = settingsProject(r.Query("project"));
  auto cfg = zk::store::GetTrackerConfig(*s.StoreFor(r), r.ctx, project);
  if (!cfg) return writeFailure(w, cfg.error());
  writeJSONObject(w, 200, [&](json::ObjectWriter& o) {
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the project has a tracker. Having none is no error: the answer is 200 with configured false
    // and no tracker fields.
    o.Field("configured", cfg->has_value()).Field("project", project);
    if (*cfg) {
      const zk::wire::TrackerConfig& c = **cfg;
      o.Field("provider", c.Provider)
          .Field("baseUrl", c.BaseURL)
          .Field("email", c.Email)
          .Field("query", c.Query)
          .Field("label", c.Label)
          .Field("statusStart", c.StatusStart)
          .Field("statusDone", c.StatusDone);
    }
    // Written whether or not a tracker is configured, so a client can offer the choices before the
    // first is set.
    o.Field("supported", tracker::Supported());
  });
}

void deleteTracker(Server& s, Request& r, Response& w) {
  if (auto res = zk::store::DeleteTrackerConfig(*s.StoreFor(r), r.ctx, settingsProject(r.Query("project"))); !res)
    return writeFailure(w, res.error());
  w.SetStatus(204);
}

}  // namespace zk::api
