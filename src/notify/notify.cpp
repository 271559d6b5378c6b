/*
 * Ranks severities, shapes an event for each kind of receiver and does the HTTP posting they
 * share. Send drops an event ranked below the configured minimum, then looks the target up by name
 * in the registry and calls it. The target checks that a URL is set, builds a flat map of strings
 * and hands it to postJSON, which makes the request through the shared client and words the
 * failures. The target objects are function statics without state, so the pointers in the registry
 * stay valid for as long as calls are made.
 */
#include "notify/notify.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "notify/notify_internal.h"

namespace zk::notify {

using base::Errorf;

namespace {

// The answer text an error quotes: enough to recognise, never a whole page.
constexpr size_t kAnswerCut = 180;
// 64 << 10 is 65536 bytes, the limit set on a buffered answer; the snippet limit in postJSON lies
// one above it.
constexpr int64_t kAnswerCap = int64_t{64} << 10;

// Slack gets a single text in its own markup: title "T", project "p" and body "b" become "*T*
// _(p)_", a newline and "b".
class slackTarget final : public Target {
 public:
  std::string_view Name() const override { return "slack"; }
  base::Result<> Send(const base::Context& ctx, const Config& cfg, const Event& ev) const override {
    if (cfg.URL.empty()) return base::Fail(base::NewError("slack: url (incoming webhook) required"));
    std::string text = "*" + ev.Title + "*";
    if (!ev.Project.empty()) text += "  _(" + ev.Project + ")_";
    if (!ev.Body.empty()) text += "\n" + ev.Body;
    if (!ev.URL.empty()) text += "\n<" + ev.URL + "|open>";
    std::map<std::string, std::string> payload{{"text", std::move(text)}};
    if (!cfg.Channel.empty()) payload["channel"] = cfg.Channel;
    return postJSON(ctx, cfg.URL, payload);
  }
};

// Teams gets a MessageCard whose text is Markdown. Body, project line and link are joined by blank
// lines, so each shows as its own paragraph.
class teamsTarget final : public Target {
 public:
  std::string_view Name() const override { return "teams"; }
  base::Result<> Send(const base::Context& ctx, const Config& cfg, const Event& ev) const override {
    if (cfg.URL.empty()) return base::Fail(base::NewError("teams: url (incoming webhook) required"));
    std::string text = ev.Body;
    if (!ev.Project.empty()) text = base::Sprintf("Project: **%s**\n\n%s", ev.Project, text);
    if (!ev.URL.empty()) text = base::Sprintf("%s\n\n[Open](%s)", text, ev.URL);
    // Info green is the default and the comparison is exact, so "Error" with a capital keeps this
    // colour.
    std::string colour = "2FA96B";
    if (ev.Severity == kWarn) colour = "E0A32E";
    if (ev.Severity == kError) colour = "D64541";
    return postJSON(ctx, cfg.URL,
                    {{"@type", "MessageCard"},
                     {"@context", "http://schema.org/extensions"},
                     {"summary", ev.Title},
                     {"themeColor", colour},
                     {"title", ev.Title},
                     {"text", text}});
  }
};

// The event's fields go out unformatted and empty ones are kept, so a receiver finds the same keys
// in each post.
class webhookTarget final : public Target {
 public:
  std::string_view Name() const override { return "webhook"; }
  base::Result<> Send(const base::Context& ctx, const Config& cfg, const Event& ev) const override {
    if (cfg.URL.empty()) return base::Fail(base::NewError("webhook: url required"));
    httpc::Headers headers;
    if (!cfg.Token.empty()) headers.push_back({"Authorization", "Bearer " + cfg.Token});
    return postJSON(ctx, cfg.URL,
                    {{"kind", ev.Kind},
                     {"title", ev.Title},
                     {"body", ev.Body},
                     {"project", ev.Project},
                     {"url", ev.URL},
                     {"severity", ev.Severity}},
                    headers);
  }
};

}  // namespace

int SeverityRank(std::string_view severity) {
  if (severity == kWarn) return 1;
  if (severity == kError) return 2;
  // Unknown text used as a minimum lets every event through, since no rank lies below 0.
  return 0;
}

bool AtLeast(std::string_view severity, std::string_view other) {
  return SeverityRank(severity) >= SeverityRank(other);
}

const httpc::Client& sharedClient() { return httpc::SharedClient(kPostTimeout); }

base::Result<> postJSON(const base::Context& ctx, std::string_view url,
                        const std::map<std::string, std::string>& payload, const httpc::Headers& headers) {
  // Worked out first because the later error texts quote this short form in place of the URL.
  const std::string where = base::ShowURL(url);
  auto body = base::json::Marshal(payload);
  if (!body) return base::Fail(Errorf("POST %s: encode payload: %w", where, body.error()));
  auto req = httpc::NewRequest("POST", url, std::move(*body));
  // The parser's error quotes the whole URL; only its kind of fault is said.
  if (!req) return base::Fail(base::NewError("POST: the target URL cannot be parsed"));
  req->Header.push_back({"Content-Type", "application/json"});
  for (const auto& h : headers) req->Header.push_back(h);
  req->MaxBody = kAnswerCap;
  // A delivered post's answer is not wanted.
  req->Sink = [](std::string_view) -> Result<> { return {}; };
  // Only a success is streamed into the discarding sink; a refusal's body stays buffered for the
  // error text.
  req->SinkIf = httpc::IsSuccess;

  // The whole buffered answer is kept: the text trims it before it cuts.
  auto sent = httpc::Call(ctx, sharedClient(), *req, "",
                          {.SnippetMax = static_cast<size_t>(kAnswerCap) + 1, .Body = httpc::BodyRule::AsItCame});
  if (sent) return {};
  if (const auto* refused = base::As<httpc::StatusError>(sent.error())) {
    // Trimming before cutting keeps blanks from using up the 180 bytes. The original error is
    // wrapped, so base::As still finds the StatusError and its code.
    std::string text = base::TrimSpace(refused->Snippet());
    if (text.size() > kAnswerCut) text = text.substr(0, kAnswerCut) + "…";
    return base::Fail(
        base::WrapWithMessage(base::Sprintf("POST %s: status %d: %s", where, refused->Status(), text), {sent.error()}));
  }
  // The transport's own text names the whole URL; keep its cause for Is.
  std::string what = "transport failure";
  if (auto* te = base::As<httpc::TransportError>(sent.error())) what = te->What();
  return base::Fail(base::WrapWithMessage(base::Sprintf("POST %s: %s", where, what), {sent.error()}));
}

// The map holds pointers to the statics declared above it, and C++ runs this first-use
// initialisation once even when threads race for it.
const std::map<std::string, const Target*, std::less<>>& registry() {
  static const slackTarget slack;
  static const teamsTarget teams;
  static const webhookTarget webhook;
  static const std::map<std::string, const Target*, std::less<>> targets{{std::string(slack.Name()), &slack},
                                                                         {std::string(teams.Name()), &teams},
                                                                         {std::string(webhook.Name()), &webhook}};
  return targets;
}

std::vector<std::string> Supported() {
  std::vector<std::string> names;
  for (const auto& [name, target] : registry()) names.push_back(name);
  return names;
}

base::Result<> Send(const base::Context& ctx, const Config& cfg, const Event& ev) {
  // The filter comes before the lookup and counts as success: with minimum "warn", an event of
  // severity "critical" ranks 0 against 1 and is dropped.
  if (SeverityRank(ev.Severity) < SeverityRank(cfg.MinSeverity)) return {};
  const auto& targets = registry();
  auto it = targets.find(cfg.Target);
  if (it == targets.end()) return base::Fail(Errorf("notify: unknown target %q (have %v)", cfg.Target, Supported()));
  return it->second->Send(ctx, cfg, ev);
}

}  // namespace zk::notify
