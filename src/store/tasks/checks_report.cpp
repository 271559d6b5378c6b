// The check report document: strict validation against its binding, the
// overall result, the stored form and the log cap. No database here.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "store/store_internal.h"
#include "store/tasks/checks_internal.h"
#include "store/vocab_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::CheckResult;
namespace json = base::json;

// The refusals are wrapped with details at the point of failure, so callers should test for the
// sentinel and not compare the text. The validation in this file raises the last three; the first
// three depend on database rows and are raised beside the queries.
ZK_FIXED_ERROR(ErrNotClaimedCheckTask, "check report refused: the task is not a check task claimed by this worker")
ZK_FIXED_ERROR(ErrPosterIsDraftWorker, "check report refused: the poster is the draft's worker")
ZK_FIXED_ERROR(ErrCheckTaskHasReport, "check report refused: the check task already has a report")
ZK_FIXED_ERROR(ErrReportNotBound, "check report refused: the body is not bound to this check task")
ZK_FIXED_ERROR(ErrCheckIDsMismatch, "check report refused: the checks are not the expected id list")
ZK_FIXED_ERROR(ErrReportInvalid, "check report refused: the body is not a valid report")

namespace {

// The keys a posted report must carry, in the order they are tested.
const std::vector<std::string>& requiredReportKeys() {
  // The order decides which missing key is named first. report_id and overall don't belong here,
  // because validateCheckReportBody refuses a document that carries either.
  static const std::vector<std::string> v = {
      "report_version", "check_task",  "parent_task", "attempt", "draft_task", "branch",   "base_sha", "head_sha",
      "brief_sha256",   "gate_sha256", "definition",  "worker",  "started",    "finished", "deadline", "checks"};
  return v;
}

// Every key of a check is required.
const std::vector<std::string>& requiredCheckKeys() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> keys;
    // The keys come from the struct's own field names, so a new field of CheckResult becomes
    // required without a change here. Anything after a comma is dropped: "x,y" gives "x", and a
    // name without a comma is kept whole.
    for (const std::string& k : json::FieldNames<CheckResult>()) keys.push_back(k.substr(0, k.find(',')));
    return keys;
  }();
  return v;
}

bool isOneOf(const std::vector<std::string>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// These states matter twice: validateCheckResult demands a reason for them, and a required check
// in one of them makes the overall result incomplete. A state added here gets both effects.
bool isUnfinishedState(std::string_view state) { return state == "error" || state == "skipped" || state == "timeout"; }

}  // namespace

Result<> walkReportKeys(json::Decoder& dec) {
  // One frame per open object or list: the walk never recurses, so a deeply
  // nested document costs heap, not stack.
  struct Frame {
    // Each frame keeps its own set of seen keys, so the same key may appear in two checks but not
    // twice in one. The where path is built for error messages, such as "the report.checks[0]",
    // and next supplies the list index.
    bool object = false;
    const keyShape* shape = nullptr;  // nullptr: any key
    std::string where;
    std::set<std::string> seen;
    int64_t next = 0;
  };
  std::vector<Frame> stack;
  auto unreadable = [](const std::string& where, const Error& e) {
    return Fail(Errorf("%w: %s: %v", ErrReportInvalid(), where, e));
  };
  // Consumes the first token of one value. A string, number or other scalar is finished with that
  // token; only an opening brace or bracket pushes a frame, whose contents the loop below then
  // walks.
  auto open = [&](const keyShape* shape, std::string where) -> Result<> {
    auto t = dec.NextToken();
    if (!t) return unreadable(where, t.error());
    if (t->Kind == json::Token::Type::Delim && (t->Delim == '{' || t->Delim == '['))
      stack.push_back(Frame{t->Delim == '{', shape, std::move(where), {}, 0});
    return {};
  };
  if (auto r = open(&checkReportKeyTree(), "the report"); !r) return r;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // With nothing more in the object or list, the next token is its closing delimiter. It has to
    // be consumed before the pop so that the parent frame continues at its own next member.
    if (!dec.More()) {
      if (auto end = dec.NextToken(); !end) return unreadable(f.where, end.error());
      stack.pop_back();
      continue;
    }
    const keyShape* child = nullptr;
    std::string where;
    if (f.object) {
      auto key = dec.NextToken();
      if (!key) return unreadable(f.where, key.error());
      // Repeats are refused even where no shape applies, because a parser that keeps just one of
      // two equal keys would hide the other.
      if (!f.seen.insert(key->Text).second)
        return Fail(Errorf("%w: %s has key %q twice", ErrReportInvalid(), f.where, key->Text));
      if (f.shape) {
        // An empty key set accepts any key, as a missing shape does. Otherwise the spelling must
        // match exactly, so "Checks" is refused where "checks" is a field.
        if (!f.shape->keys.empty() && !f.shape->keys.contains(key->Text))
          return Fail(Errorf("%w: %s has key %q, which is not a field (keys are case-sensitive)", ErrReportInvalid(),
                             f.where, key->Text));
        // A key with no entry among the children leaves child null, and everything beneath it is
        // then checked only for repeats.
        if (auto it = f.shape->children.find(key->Text); it != f.shape->children.end()) child = &it->second;
      }
      where = f.where + "." + key->Text;
    } else {
      child = f.shape ? f.shape->elem : nullptr;
      where = f.where + "[" + std::to_string(f.next++) + "]";
    }
    // open may push onto the stack and move the frames, which leaves f dangling. That is why child
    // and where are worked out beforehand and f is not used after this call.
    if (auto r = open(child, std::move(where)); !r) return r;
  }
  return {};
}

Result<> canonicalReportKeys(std::string_view document) {
  json::Decoder dec(document);
  return walkReportKeys(dec);
}

Result<> requireKeys(const RawObject& object, std::string_view name, const std::vector<std::string>& keys) {
  // Tests presence only, so a key whose value is null passes here and is left to the typed
  // decoding.
  for (const std::string& key : keys) {
    if (!object.contains(key)) return Fail(Errorf("%w: %s has no %q", ErrReportInvalid(), name, key));
  }
  return {};
}

Result<> validateCheckResult(const CheckResult& c, const CheckLogs& logs, std::set<std::string>& seen) {
  std::string name = base::Sprintf("check %q", c.ID);
  if (!isOneOf(checkKinds(), c.Kind)) return Fail(Errorf("%w: %s has kind %q", ErrReportInvalid(), name, c.Kind));
  if (!isOneOf(checkRoutes(), c.Routes))
    return Fail(Errorf("%w: %s has routes %q", ErrReportInvalid(), name, c.Routes));
  // A finished check must have no reason at all, so even a single space is refused, while an
  // unfinished one needs a reason that is more than white space.
  if (c.State == "pass" || c.State == "fail") {
    if (!c.Reason.empty()) return Fail(Errorf("%w: %s is %s with a reason", ErrReportInvalid(), name, c.State));
  } else if (isUnfinishedState(c.State)) {
    if (base::TrimSpace(c.Reason).empty())
      return Fail(Errorf("%w: %s is %s with no reason", ErrReportInvalid(), name, c.State));
  } else {
    return Fail(Errorf("%w: %s has state %q", ErrReportInvalid(), name, c.State));
  }
  if (!c.LogRef) {
    if (c.LogBytes != 0)
      return Fail(Errorf("%w: %s has %d log bytes and no log_ref", ErrReportInvalid(), name, c.LogBytes));
    return {};
  }
  const std::string& ref = *c.LogRef;
  // The set is shared by all checks of the report, so two checks can't claim the same log. The
  // caller also uses it afterwards to find posted logs that no check named.
  if (ref.empty() || !seen.insert(ref).second)
    return Fail(Errorf("%w: %s has an empty or repeated log_ref %q", ErrReportInvalid(), name, ref));
  auto log = logs.find(ref);
  if (log == logs.end())
    return Fail(Errorf("%w: %s names log %q, which was not posted", ErrReportInvalid(), name, ref));
  // Size and hash are taken over the full posted output. This has to happen before capCheckLog
  // shortens it, as the shortened text would not match the worker's figures.
  std::string digest = Sha256Hex(log->second);
  auto size = static_cast<int64_t>(log->second.size());
  if (size != c.LogBytes || digest != c.LogSHA256)
    return Fail(Errorf("%w: %s: log %q is %d bytes, sha256 %s; the check says %d, %s", ErrReportInvalid(), name, ref,
                       size, digest, c.LogBytes, c.LogSHA256));
  return {};
}

Result<checkedReport> validateCheckReportBody(std::string_view document, std::string_view check_task,
                                              const checkTaskBinding& b, const CheckLogs& logs) {
  // The document is first read as raw members, which shows which keys are really there. In the
  // typed struct an absent key would look the same as a default value.
  RawObject top;
  if (auto r = json::Unmarshal(document, top); !r)
    return Fail(Errorf("%w: not a JSON object: %v", ErrReportInvalid(), r.error()));
  for (const char* key : {"report_id", "overall"}) {
    if (top.contains(key))
      return Fail(Errorf("%w: the body carries %q, which only the coordinator writes", ErrReportInvalid(), key));
  }
  // Runs before the typed decoding so that a misspelt or repeated key is reported with its path
  // inside the document.
  if (auto r = canonicalReportKeys(document); !r) return Fail(r.error());
  if (auto r = requireKeys(top, "report", requiredReportKeys()); !r) return Fail(r.error());
  std::vector<RawObject> checks;
  // Each check is opened as raw members for the same reason as the report: an absent key must be
  // refused, not read as a default.
  if (auto r = json::Unmarshal(top["checks"].Text, checks); !r)
    return Fail(Errorf("%w: checks is not a list of objects: %v", ErrReportInvalid(), r.error()));
  for (size_t i = 0; i < checks.size(); ++i) {
    if (auto r = requireKeys(checks[i], base::Sprintf("check %d", i), requiredCheckKeys()); !r) return Fail(r.error());
  }

  wire::CheckReportBody body;
  json::ReadOptions strict{.DisallowUnknownFields = true, .MatchCase = true, .RefuseDuplicateKeys = true};
  if (auto r = json::Unmarshal(document, body, strict); !r)
    return Fail(Errorf("%w: %v", ErrReportInvalid(), r.error()));
  if (body.ReportVersion != 1)
    return Fail(Errorf("%w: report_version %d, want %d", ErrReportInvalid(), body.ReportVersion, 1));

  // The table holds references into body and views of the binding, so body must not be moved or
  // changed before the loop below has run. The expected side comes from the task and its pipeline,
  // never from the document.
  struct {
    const char* key;
    const std::string& posted;
    std::string_view want;
  } const bound[] = {{"check_task", body.CheckTask, check_task},
                     {"parent_task", body.ParentTask, b.parent},
                     {"draft_task", body.DraftTask, b.draft},
                     {"head_sha", body.HeadSHA, b.head},
                     {"base_sha", body.BaseSHA, b.base}};
  for (const auto& f : bound) {
    if (f.posted != f.want)
      return Fail(Errorf("%w: %s is %q, the check task says %q", ErrReportNotBound(), f.key, f.posted, f.want));
  }
  if (body.Attempt != b.attempt)
    return Fail(Errorf("%w: attempt is %d, the pipeline says %d", ErrReportNotBound(), body.Attempt, b.attempt));

  std::vector<std::string> ids;
  for (const CheckResult& c : body.Checks) ids.push_back(c.ID);
  // The task's refs hold only a hash of the expected ids, so a mismatch can't be narrowed down to
  // one id. The message therefore prints the posted list along with both hashes.
  if (std::string got = wire::CheckIDsSHA256(ids); got != b.idsSHA)
    return Fail(Errorf("%w: the posted ids %v hash to %s, the check task expects %s", ErrCheckIDsMismatch(), ids, got,
                       b.idsSHA));

  struct {
    const char* key;
    const std::string& value;
  } const times[] = {{"started", body.Started}, {"finished", body.Finished}, {"deadline", body.Deadline}};
  for (const auto& t : times) {
    if (!base::ParseRFC3339(t.value))
      return Fail(Errorf("%w: %s is not RFC 3339: %q", ErrReportInvalid(), t.key, t.value));
  }

  std::set<std::string> seen;
  for (const CheckResult& c : body.Checks) {
    if (auto r = validateCheckResult(c, logs, seen); !r) return Fail(r.error());
  }
  // Together with the lookup in validateCheckResult this pairs logs and checks exactly: each named
  // log was posted, and each posted log is named once.
  for (const auto& [name, bytes] : logs) {
    if (!seen.contains(name)) return Fail(Errorf("%w: log %q is named by no check", ErrReportInvalid(), name));
  }

  // Only required checks count, so a report with none is a pass. Required states of pass, timeout,
  // fail move the result from "pass" to "incomplete" to "fail". A failure ends the loop because
  // nothing may soften it, while an unfinished check lets the search for a failure go on.
  checkedReport out{std::move(body), "pass"};
  for (const CheckResult& c : out.body.Checks) {
    if (!c.Required) continue;
    if (c.State == "fail") {
      out.overall = "fail";
      break;
    }
    if (isUnfinishedState(c.State)) out.overall = "incomplete";
  }
  return out;
}

Result<std::string> storedCheckBody(std::string_view document, std::string_view report_id, std::string_view overall) {
  RawObject members;
  if (auto r = json::Unmarshal(document, members); !r) return Fail(Errorf("%w: %v", ErrReportInvalid(), r.error()));
  // RawObject is an ordered map, so the two added members take their sorted places among the
  // posted ones. Both values are marshalled first because a RawMessage must already be JSON text,
  // quotes included.
  members["report_id"] = json::RawMessage{*json::Marshal(std::string(report_id))};
  members["overall"] = json::RawMessage{*json::Marshal(std::string(overall))};
  auto text = json::Marshal(members);
  if (!text) return Fail(Errorf("stored check body: %w", text.error()));
  return text;
}

std::string capCheckLog(std::string_view bytes) {
  // Head and tail add up to exactly kWhole (65536 + 983040 = 1048576), which makes size minus
  // kWhole the number of bytes left out. A log of 1148576 bytes loses 100000. If one constant
  // changes, the others must follow, or the marker's count will be wrong.
  constexpr size_t kWhole = 1 << 20, kHead = 64 << 10, kTail = 960 << 10;
  if (bytes.size() <= kWhole) return std::string(bytes);
  std::string out(bytes.substr(0, kHead));
  out += base::Sprintf("\n[... %d bytes omitted ...]\n", bytes.size() - kWhole);
  // The marker comes on top of the kept bytes, so a shortened log is slightly longer than 1 MiB.
  // The cuts fall on byte positions and may split a multi-byte character.
  out += bytes.substr(bytes.size() - kTail);
  return out;
}

}  // namespace zk::store
