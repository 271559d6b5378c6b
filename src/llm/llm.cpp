/*
 * Builds a model client from its configured name and holds the request work that clients can
 * share. postJSON sends one request, judges the status, then checks that the body arrived whole,
 * and returns it unparsed; the write functions produce a request's message and tool lists. A
 * refused status becomes a StatusError first and may then be wrapped in a LimitError or joined
 * with the outage error, so callers can match at either level.
 */
#include "llm/llm.h"

#include <limits>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "httpc/call.h"
#include "llm/llm_internal.h"

namespace zk::llm {

namespace {

ZK_FIXED_ERROR(errServerUnavailable, "llm: server unavailable")
ZK_FIXED_ERROR(errUsageLimit, "llm: usage limit reached")

using nanos = std::chrono::nanoseconds;

// t + d, held at the ends of what a time point can count instead of
// overflowing (Retry-After may name an instant centuries away).
sysTime addSaturating(sysTime t, nanos d) {
  int64_t sum = 0;
  // A sum can overflow only in d's direction, so d's sign picks the end. With t at 1700000000 s
  // and d at 9223372036 s the nanoseconds pass the signed 64-bit limit, and the latest time point
  // comes back.
  if (__builtin_add_overflow(static_cast<int64_t>(nanos(t.time_since_epoch()).count()), d.count(), &sum)) {
    return d.count() > 0 ? sysTime::max() : sysTime::min();
  }
  return sysTime(std::chrono::duration_cast<sysTime::duration>(nanos(sum)));
}

sysTime fromUnix(int64_t seconds) {
  constexpr int64_t kPerSecond = 1000000000;
  // Tested in whole seconds, before the conversion multiplies: 9223372036 s still fits 64-bit
  // nanoseconds, 9223372037 s does not and becomes the latest time point.
  if (seconds > std::numeric_limits<int64_t>::max() / kPerSecond) return sysTime::max();
  if (seconds < std::numeric_limits<int64_t>::min() / kPerSecond) return sysTime::min();
  return sysTime(std::chrono::duration_cast<sysTime::duration>(std::chrono::seconds(seconds)));
}

}  // namespace

const Error& ErrServerUnavailable() { return errServerUnavailable(); }
const Error& ErrUsageLimit() { return errUsageLimit(); }

std::string snippet(std::string_view body) { return base::TrimSpace(body.substr(0, kSnippetMax)); }

std::optional<sysTime> retryAfter(std::string_view value, sysTime now) {
  const std::string v = base::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  if (auto n = base::Atoi(v)) {
    // A value that reads as an integer is settled here and never tried as a date. The upper bound
    // keeps the conversion to nanoseconds below from overflowing before addSaturating can act.
    if (*n < 0 || *n > kMaxRetryAfterSeconds) return std::nullopt;
    return addSaturating(now, std::chrono::seconds(*n));
  }
  if (auto unix = base::ParseHTTPTime(v)) return fromUnix(*unix);
  return std::nullopt;
}

Error limitErrorFrom(const httpc::Response& resp, const Error& status, sysTime now) {
  // The empty Error tests false, which is how postJSON knows to go on to its other mappings.
  if (resp.Status != 429) return {};
  return base::MakeError<LimitError>(retryAfter(resp.Get("Retry-After"), now), status);
}

Result<std::string> postJSON(const base::Context& ctx, const httpc::Client& hc, const std::string& url,
                             std::string body, httpc::Headers headers, std::string_view prefix, statusMapping mapping) {
  auto req = httpc::NewRequest("POST", url, std::move(body));
  if (!req) return base::Fail(base::Errorf("%s: new request: %w", prefix, httpc::WithoutURLSecrets(req.error())));
  req->Header = std::move(headers);
  // Follow drops Authorization when a redirect leaves the origin; the
  // Messages key must not travel further either.
  req->Credentials = {"x-api-key"};
  auto resp = hc.Do(ctx, *req);
  if (!resp) return base::Fail(base::Errorf("%s: http: %w", prefix, httpc::WithoutURLSecrets(resp.error())));
  if (auto judged = httpc::CheckStatus(*resp, "", {.SnippetMax = kSnippetMax}); !judged) {
    // The quote comes from what CheckStatus already cut to kSnippetMax; if the error holds no
    // httpc::StatusError, it is empty.
    const auto* refused = base::As<httpc::StatusError>(judged.error());
    const std::string text =
        base::Sprintf("%s: status %d: %s", prefix, resp->Status, snippet(refused ? refused->Snippet() : ""));
    Error status = base::MakeError<StatusError>(text, resp->Status, judged.error());
    if (mapping.Limit) {
      if (Error limit = limitErrorFrom(*resp, status, base::SystemClock().Now())) return base::Fail(limit);
    }
    // Both errors are wrapped: a 503 matches ErrServerUnavailable and still yields its StatusError
    // with Code 503.
    if (mapping.Outage && resp->Status >= 500)
      return base::Fail(base::Errorf("%w: %w", status, ErrServerUnavailable()));
    return base::Fail(status);
  }
  // Checked after the status, so a refused answer with a broken body still reports its status, and
  // an accepted one is never handed on cut short.
  if (auto whole = resp->Complete(); !whole) {
    return base::Fail(base::Errorf("%s: decode response: %w", prefix, httpc::WithoutURLSecrets(whole.error())));
  }
  return std::move(resp->Body);
}

void writeChatMessages(base::json::Writer& w, const std::vector<Message>& messages, bool raw_arguments) {
  w.BeginArray();
  for (const Message& m : messages) {
    w.BeginObject();
    // Writes through w, so its fields land in whichever object w opened last; the nested call and
    // function objects below reuse it.
    base::json::ObjectWriter o(w);
    if (m.Role == "assistant" && !m.ToolCalls.empty()) {
      o.Field("role", m.Role).Field("content", m.Content);
      w.Key("tool_calls");
      w.BeginArray();
      for (const ToolCall& c : m.ToolCalls) {
        w.BeginObject();
        o.Field("id", c.ID).Field("type", "function");
        w.Key("function");
        w.BeginObject();
        o.Field("name", c.Name);
        w.Key("arguments");
        if (raw_arguments) {
          const std::string args = base::TrimSpace(c.Arguments);
          // Raw adds no quotes or escapes, so blank arguments would leave the key without a value;
          // {} stands in for them.
          w.Raw(args.empty() ? "{}" : args);
        } else {
          w.String(c.Arguments);
        }
        w.EndObject();
        w.EndObject();
      }
      w.EndArray();
    } else if (m.Role == "tool") {
      o.Field("role", m.Role).Field("tool_call_id", m.ToolCallID).Field("name", m.Name).Field("content", m.Content);
    } else {
      o.Field("role", m.Role).Field("content", m.Content);
    }
    w.EndObject();
  }
  w.EndArray();
}

void writeFunctionTools(base::json::Writer& w, const std::vector<ToolDef>& tools) {
  w.BeginArray();
  for (const ToolDef& t : tools) {
    w.BeginObject();
    w.Key("type");
    w.String("function");
    w.Key("function");
    w.BeginObject();
    base::json::ObjectWriter o(w);
    o.Field("name", t.Name).Field("description", t.Description).Field("parameters", t.Parameters);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

Result<std::shared_ptr<Provider>> New(std::string_view provider, std::string_view base_url, std::string_view model,
                                      std::string_view api_key, int max_tokens, int num_ctx) {
  const std::string name = base::ToLower(provider);
  // Turns a concrete client's result into one of Provider, moving the pointer. The object stays
  // the same, so a later dynamic_cast to ToolCaller still finds it.
  auto widen = [](auto built) -> Result<std::shared_ptr<Provider>> {
    if (!built) return base::Fail(built.error());
    return std::shared_ptr<Provider>(std::move(*built));
  };
  if (name == "claude" || name == "anthropic") {
    return widen(newAnthropic(name, base_url, model, api_key, max_tokens, num_ctx));
  }
  if (name == "openai" || name == "grok") {
    // The two named services have a default root; openai-compatible has none, so its empty URL
    // goes on to the client's own check.
    if (base_url.empty()) base_url = name == "openai" ? kOpenAIBaseURL : kGrokBaseURL;
    return widen(newOpenAICompatible(name, base_url, model, api_key, max_tokens, num_ctx));
  }
  if (name == "openai-compatible")
    return widen(newOpenAICompatible(name, base_url, model, api_key, max_tokens, num_ctx));
  if (name == "ollama") return widen(newOllama(name, base_url, model, api_key, max_tokens, num_ctx));
  return base::Fail(base::Errorf("unknown provider %q", provider));
}

}  // namespace zk::llm
