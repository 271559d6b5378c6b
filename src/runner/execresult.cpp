// The execute result reference: written here, read by the later stages.
#include "base/format.h"
#include "base/text.h"
#include "executor/errors.h"
#include "runner/execresult_internal.h"
#include "wire/resultref.h"

namespace zk::runner {

namespace {

// Compares whole tokens, so a longer word that merely contains the wanted one does not count.
bool firstLineHasWord(std::string_view ref, std::string_view word) {
  for (std::string_view w : wire::HeaderTokens(ref)) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

// Accepts only the full 40-character lowercase form; a shortened or uppercase hash is turned down.
bool isSHA(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives both hashes or neither, so a reader does not meet a head without its base. The leading
// space lets the result be appended directly to a header.
std::string shaTokens(std::string_view head, std::string_view base) {
  if (!isSHA(head) || !isSHA(base)) return "";
  return base::Sprintf(" head=%s base=%s", head, base);
}

// The header line outranks the limit, because later stages read their facts from it. With a max of
// 1000 and a reference of 5000 bytes the note takes 80, leaving up to 920 for the text. A header
// of 950 bytes would not fit beside the note, so it is kept whole and the result exceeds the max.
std::string cutResultRef(std::string_view ref, size_t max) {
  if (ref.size() <= max) return std::string(ref);
  const std::string note =
      base::Sprintf("\n\n[cut at %d bytes: the coordinator refused the whole reference of %d bytes]", max, ref.size());
  const std::string_view header = ref.substr(0, ref.find('\n'));
  const size_t room = max > header.size() + note.size() ? max - note.size() : header.size();
  return std::string(base::CutAtByteLimit(ref, room)) + note;
}

// The token goes before the first newline, since a reader of the header would miss it in the body.
std::string withNoBuildTestToken(std::string_view ref) {
  constexpr std::string_view kToken = " nobuildtest=true";
  size_t nl = ref.find('\n');
  if (nl == std::string_view::npos) return std::string(ref) + std::string(kToken);
  return std::string(ref.substr(0, nl)) + std::string(kToken) + std::string(ref.substr(nl));
}

// Decides whether an error still leaves a result worth reporting. Once a commit exists, the error
// becomes a header word and the returned error is empty, so callers have to read the reference to
// learn how the run ended.
base::WithError<executeOutcome> buildExecuteOutcome(const base::Error& err, const executor::TaskResult& r) {
  executeOutcome o;
  o.TokensIn = r.Run.TokensIn;
  o.TokensOut = r.Run.TokensOut;
  // Without a commit, or with a pushed commit that cannot be reached, the error goes back as it
  // is. The outcome then carries only the token counts, so the cost is still known.
  if (err && (base::Is(err, executor::ErrPushedCommitUnreachable()) || !r.Committed)) return {std::move(o), err};

  std::string ran_long, interrupted, interrupted_text;
  if (err) {
    if (base::Is(err, executor::ErrMaxIterations())) {
      ran_long = " ran-long=true";
    } else {
      interrupted = " interrupted=true";
      interrupted_text = "\n\ninterrupted: " + err.Message();
    }
  }
  // A commit that did not reach origin this time is not reported as passed.
  const bool unconfirmed = !r.Branch.empty() && r.Committed && !r.Pushed;
  const bool passed = unconfirmed ? false : r.Passed;
  // Set only when the checks passed, so it tells "passed but not pushed" apart from a failure;
  // both show passed=false.
  const std::string unpushed = unconfirmed && r.Passed ? " unpushed=true" : "";
  std::string note;
  if (unconfirmed) {
    note = "\n\nnot-pushed-this-attempt: branch " + r.Branch +
           " was committed locally and THIS attempt did not complete a push. Whether origin already holds this "
           "branch from an earlier attempt has NOT been checked here, so treat the work as UNCONFIRMED on the forge "
           "rather than as absent, and verify before relying on it.";
    if (!r.PushError.empty()) note += "\npush error: " + r.PushError;
  }
  // Each optional word brings its own leading space, so an absent one leaves no gap. The blank
  // line ends the header, and the diffstat and notes follow as body.
  o.ResultRef = base::Sprintf("branch=%s committed=%v passed=%v%s%s%s%s%s\n\n%s%s%s", r.Branch, r.Committed, passed,
                              ran_long, interrupted, r.Resumed ? " resumed=true" : "", unpushed,
                              shaTokens(r.PushedHead, r.MergeBase), r.Diffstat, interrupted_text, note);
  o.Committed = r.Committed;
  o.Passed = passed;
  o.Verified = r.Verified;
  o.NoChange = r.NoChange;
  return {std::move(o), base::Error()};
}

// An attempt without a commit can still succeed: when it continues an existing branch and found
// nothing to change, that branch is the result. Any other attempt without a commit is a failure
// and keeps its reference unchanged.
std::pair<bool, std::string> classifyExecuteOutcome(const std::vector<std::string>& context_refs,
                                                    const executeOutcome& attempt) {
  const std::string& result_ref = attempt.ResultRef;
  if (attempt.Committed) return {true, result_ref};
  const std::string branch = continueBranch(context_refs);
  if (branch.empty() || !attempt.NoChange) return {false, result_ref};

  // The continue base on origin stands where a push of this attempt would.
  const bool on_origin = !attempt.ContinueNotOnOrigin;
  const bool passed = on_origin && attempt.Verified;
  std::string tokens = !on_origin && attempt.Verified ? " unpushed=true" : "";
  // Added only when nothing better explains passed=false, so it does not appear beside
  // unpushed=true.
  if (attempt.NoBuildTest && !passed && tokens.empty()) tokens += " nobuildtest=true";
  if (on_origin) tokens += shaTokens(attempt.ContinueHead, attempt.ContinueBase);
  std::string note;
  if (!on_origin) {
    note = "\n\nnot-pushed-this-attempt: branch " + branch +
           " (the continue base) could not be confirmed on origin from this repository. Whether origin holds it from "
           "an earlier attempt has NOT been established here, so treat the work as UNCONFIRMED on the forge rather "
           "than as absent, and verify before relying on it.";
  }
  const size_t nl = result_ref.find('\n');
  // The old header line is dropped because a new one is written; a reference without a newline
  // adds nothing here.
  const std::string rest = nl == std::string::npos ? "" : result_ref.substr(nl + 1);
  return {true, base::Sprintf("branch=%s committed=true passed=%v%s\n\n%s%s", branch, passed, tokens, rest, note)};
}

// If several words start with "branch=", the last one wins; with none, the branch is empty.
std::pair<std::string, bool> parseExecResult(std::string_view text) {
  std::string branch;
  for (std::string_view w : base::Fields(text)) {
    if (w.starts_with("branch=")) branch = std::string(w.substr(7));
  }
  return {branch, wire::ParsePassed(text).first};
}

// Returns the first reference whose header names a branch, whole and not just its header, so the
// order of the list matters.
std::string attestationRef(const std::vector<std::string>& context_refs) {
  for (const auto& ref : context_refs) {
    if (wire::ResultRefHeader(ref).find("branch=") != std::string_view::npos) return ref;
  }
  return "";
}

bool headerHasUnpushed(std::string_view ref) { return firstLineHasWord(ref, "unpushed=true"); }
bool headerHasNoBuildTest(std::string_view ref) { return firstLineHasWord(ref, "nobuildtest=true"); }

// The prefix has to open the reference. The first match decides even if its value is blank, and
// callers take an empty result as no branch to continue.
std::string continueBranch(const std::vector<std::string>& context_refs) {
  constexpr std::string_view kContinue = "continue=";
  for (const auto& ref : context_refs) {
    if (ref.starts_with(kContinue)) return base::TrimSpace(std::string_view(ref).substr(kContinue.size()));
  }
  return "";
}

}  // namespace zk::runner
