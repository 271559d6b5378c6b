// The guard on refreshing the session-start hook: both copies are run in
// their side-effect-free resolve-only mode, and a refresh that would change
// where or as what the seat registers goes ahead only when the seat's fleet
// override file states exactly the new value.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "wake/wake_internal.h"

// POSIX leaves this declaration to the program, as no standard header is required to provide it.
extern char** environ;

namespace zk::wake {

namespace {

// Kept as one fixed error so that hookRefreshWithheld can tell a copy too old to ask from one that
// was asked and failed. The two lead to different decisions.
ZK_FIXED_ERROR(predatesResolveOnly,
               "this copy of the hook predates --resolve-only, and running it to find out would register the seat")

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  // environ can be null, for example after clearenv, so the pointer is checked as well as the
  // terminating null entry.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// stat follows symbolic links, so a link to a regular file counts. An empty path, a missing file
// and a directory all give false.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A control character or the replacement of an invalid byte: the line was
// not written as a value.
bool overrideValueIsInvalid(std::string_view v) {
  while (!v.empty()) {
    const base::DecodedRune d = base::DecodeRune(v);
    const char32_t r = d.Rune;
    // The first two tests cover the C0 controls, DEL and the C1 controls, so a tab inside a value
    // is refused too. U+FFFD is what overrideStated puts in place of invalid bytes; one typed
    // literally is refused the same way.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xFFFD) return true;
    v.remove_prefix(d.Size);
  }
  return false;
}

}  // namespace

const base::Error& errPredatesResolveOnly() { return predatesResolveOnly(); }

// Returns bare field names in table order. hookRefreshWithheld matches them against
// overrideFields() to pick the fields that need vouching.
std::vector<std::string> hookResolution::differingFields(const hookResolution& other) const {
  std::vector<std::string> out;
  for (const overrideField& f : overrideFields()) {
    if (this->*f.get != other.*f.get) out.emplace_back(f.name);
  }
  return out;
}

// The readable counterpart of differingFields: a role going from coder to lead becomes role
// "coder" -> "lead".
std::vector<std::string> hookResolution::differences(const hookResolution& other) const {
  std::vector<std::string> out;
  for (const overrideField& f : overrideFields()) {
    if (this->*f.get != other.*f.get) out.push_back(base::Sprintf("%s %q -> %q", f.name, this->*f.get, other.*f.get));
  }
  return out;
}

// The comparisons and the vouching loop run over this table, but resolveHookScript does not: it
// has its own key branches and a fixed line count, so a new field has to be added there as well.
// The boolean is mayBeEmpty, set for caps alone.
const std::vector<overrideField>& overrideFields() {
  static const std::vector<overrideField> fields = {
      {"coordinator", "ZELTO_COORDINATOR", false, &hookResolution::coordinator},
      {"role", "ZELTO_SESSION_DEFAULT_ROLE", false, &hookResolution::role},
      {"caps", "ZELTO_SESSION_DEFAULT_CAPS", true, &hookResolution::caps},
  };
  return fields;
}

base::Result<hookResolution> resolveHookScript(std::string_view bytes, const std::vector<std::string>& env,
                                               const resolveLimits& limits) {
  // This has to come before anything is run: a copy without the marker does not know the flag and
  // would carry out its real registration.
  if (bytes.find(kResolveOnlyMarker) == std::string_view::npos) return base::Fail(errPredatesResolveOnly());
  // Removed with everything in it whatever the outcome.
  base::TempDir dir;
  if (auto made = dir.Make("zelto-resolve-"); !made) {
    const auto* failed = base::As<base::PathError>(made.error());
    return base::Fail(base::Errorf("resolving could not be started: %w",
                                   base::MakePathError("mkdirtemp", "zelto-resolve-", failed ? failed->Err : 0)));
  }
  const std::string copy = base::JoinPath({dir.Path(), "zelto-session-start.sh"});
  if (auto written = base::WriteFileMode(copy, bytes, 0700); !written) {
    return base::Fail(base::Errorf("resolving could not be started: %w", written.error()));
  }
  // The time-out and a passed wait delay kill the hook's whole process
  // group: RunProgram starts it in a group of its own.
  base::RunOptions o;
  o.Argv = {"bash", copy, "--resolve-only"};
  // The script sees just the env passed in, the same list hookRefreshWithheld uses to locate the
  // override file, so both work from one HOME.
  o.InheritEnv = false;
  o.Env = env;
  o.Dir = dir.Path();
  o.Timeout = limits.timeout;
  o.WaitDelay = limits.waitDelay;
  auto run = base::RunProgram(o);
  if (!run) return base::Fail(base::Errorf("resolving could not be started: %w", run.error()));
  // The time-out and the wait delay are tested before the exit status, so a run cut short is
  // reported by its cause and not as a plain failed exit.
  if (run->TimedOut) {
    return base::Fail(base::Errorf("resolving did not finish within %s", base::FormatDuration(limits.timeout)));
  }
  if (run->WaitDelayPassed) {
    return base::Fail(base::Errorf("resolving left a process holding its output open past %s",
                                   base::FormatDuration(limits.waitDelay)));
  }
  if (!run->Ok()) return base::Fail(base::Errorf("resolving exited %v: %s", run->Err(), base::TrimSpace(run->Stderr)));

  std::string_view out = run->Stdout;
  // Just one final newline is dropped. A further blank line counts as a line and fails the check
  // below, while empty output counts as one empty line and fails it too.
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Three lines, together with the refusal of repeated and unknown keys below, mean that each of
  // the three fields was set exactly once when res is returned.
  if (lines.size() != 3) {
    return base::Fail(base::Errorf("resolving printed %d line(s), want exactly 3", static_cast<int64_t>(lines.size())));
  }
  hookResolution res;
  std::vector<std::string_view> seen;
  for (std::string_view line : lines) {
    // The split is at the first "=", so a value may contain more of them, and it may be empty. A
    // line without one must be refused before eq + 1 is used, since npos + 1 wraps to 0 and would
    // take the whole line as the value.
    const size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    if (eq == std::string_view::npos || std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return base::Fail(base::Errorf("resolving printed an unreadable line %q", line));
    }
    seen.push_back(key);
    const std::string value(line.substr(eq + 1));
    if (key == "coordinator") {
      res.coordinator = value;
    } else if (key == "role") {
      res.role = value;
    } else if (key == "caps") {
      res.caps = value;
    } else {
      return base::Fail(base::Errorf("resolving printed an unknown key %q", key));
    }
  }
  return res;
}

std::string overrideValueOf(std::string_view text) {
  const std::string v = base::TrimSpace(text);
  // A quoted value ends at the next quote of the same kind; there are no escapes, and whatever
  // follows is dropped, so "go,sh" # note gives go,sh. With no closing quote, the text is handled
  // as unquoted below.
  if (base::RuneCount(v) >= 2 && (v[0] == '"' || v[0] == '\'')) {
    if (const size_t close = v.find(v[0], 1); close != std::string::npos) return v.substr(1, close - 1);
  }
  bool afterSpace = true;  // a "#" at the very start opens a comment too
  for (size_t i = 0; i < v.size();) {
    const base::DecodedRune d = base::DecodeRune(std::string_view(v).substr(i));
    // A "#" opens a comment only at the start or after white space: a#b stays whole, while a #b
    // gives a.
    if (d.Rune == '#' && afterSpace) return base::TrimSpace(std::string_view(v).substr(0, i));
    afterSpace = base::IsSpace(d.Rune);
    i += d.Size;
  }
  return v;
}

// The first line that sets the key decides, and later duplicates are not looked at. No value comes
// back if the file is unreadable, the key is absent or its value is invalid; a key set to nothing
// gives an empty string, which unvouchedBecause treats differently.
std::optional<std::string> overrideStated(const std::string& path, std::string_view key) {
  auto raw = base::ReadFile(path);
  if (!raw) return std::nullopt;
  std::string text = base::ToValidUTF8Runs(*raw, "\xEF\xBF\xBD");
  // A leading byte order mark would otherwise become part of the first key and keep it from
  // matching.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    if (!line.empty() && line[0] != '#' && eq != std::string::npos) {
      std::string k = base::TrimSpace(std::string_view(line).substr(0, eq));
      // Accepts the shell form "export KEY=value". The size test ensures a character follows the
      // word, and that character must be white space, so a key such as exported keeps its full
      // name.
      if (k.size() > 6 && k.starts_with("export")) {
        const base::DecodedRune after = base::DecodeRune(std::string_view(k).substr(6));
        if (base::IsSpace(after.Rune)) k = base::TrimSpace(std::string_view(k).substr(6));
      }
      if (k == key) {
        std::string value = overrideValueOf(std::string_view(line).substr(eq + 1));
        if (overrideValueIsInvalid(value)) return std::nullopt;
        return value;
      }
    }
    if (nl == std::string_view::npos) break;
  }
  return std::nullopt;
}

std::string fleetOverridePath(const std::vector<std::string>& env) {
  std::string home;
  for (const auto& e : env) {
    // The last HOME entry wins when the list holds several. An empty or absent one gives an empty
    // path, which isRegularFile later rejects.
    if (e.starts_with("HOME=")) home = e.substr(5);
  }
  if (home.empty()) return "";
  return base::JoinPath({home, ".zelto", "session-start.env"});
}

// An empty string means the field is vouched for; otherwise the text says why not.
std::string unvouchedBecause(const std::string& path, bool usable, const overrideField& field,
                             const hookResolution& next) {
  if (!usable) return base::Sprintf("%s: nothing on this seat states it", field.name);
  const auto stated = overrideStated(path, field.envKey);
  if (!stated) return base::Sprintf("%s: the override file does not set %s", field.name, field.envKey);
  // An empty caps is a real statement and goes on to the comparison, where it matches a new copy
  // that resolves caps to nothing.
  if (stated->empty() && !field.mayBeEmpty) {
    return base::Sprintf("%s: %s is set to nothing, which states no value", field.name, field.envKey);
  }
  // The comparison is exact: "go, sh" does not vouch for "go,sh".
  if (*stated == next.*field.get) return "";
  return base::Sprintf(
      "%s: the override sets %s=%q but the new copy resolves %q, so the new value is not the one stated", field.name,
      field.envKey, *stated, next.*field.get);
}

// An empty result lets the refresh go ahead; otherwise it carries the reason and true. The new
// copy is resolved first, because without its values there is nothing to compare or vouch for.
withholding hookRefreshWithheld(const File& f, std::string_view installed, const ConvergeOptions& opts,
                                std::string_view next) {
  if (f.Dir != DirAgentHooks) return {};
  const std::vector<std::string> env = opts.Env ? *opts.Env : processEnv();
  const std::string overridePath = fleetOverridePath(env);
  const std::string hint =
      overridePath.empty()
          ? std::string("set $HOME so the fleet override file can be located, then converge again")
          : base::Sprintf(
                "state the field in %s (ZELTO_COORDINATOR=…, ZELTO_SESSION_DEFAULT_ROLE=…, "
                "ZELTO_SESSION_DEFAULT_CAPS=…) so that the new copy resolves to what it says, and converge "
                "again",
                overridePath);

  const resolveLimits limits{opts.HookResolveTimeout};
  auto fresh = resolveHookScript(next, env, limits);
  if (!fresh) {
    return {base::Sprintf(
                "what the NEW %s would resolve to could not be computed (%v), so whether refreshing would change where "
                "this seat registers cannot be decided, and the shipped payload is the thing at fault rather than "
                "anything on this seat. The installed copy was left alone; report this and converge again once the "
                "payload resolves",
                f.Base, fresh.error()),
            true};
  }
  std::vector<std::string> inQuestion;
  std::string lead;
  auto current = resolveHookScript(installed, env, limits);
  // A copy that has the marker but fails to answer blocks the refresh outright, whatever the
  // override file says. One that merely predates the mode continues below.
  if (!current && !base::Is(current.error(), errPredatesResolveOnly())) {
    return {base::Sprintf(
                "the INSTALLED %s advertises --resolve-only and then did not answer (%v), so what this seat currently "
                "registers as cannot be read and a refresh cannot be shown to preserve it. A copy in that state is "
                "not something a fleet override can speak for: diff it against %s, or delete it to accept the "
                "shipped copy, and converge again",
                f.Base, current.error(), f.RepoPath),
            true};
  }
  if (!current) {
    // With no old values to compare, each field counts as changed and has to be stated in the
    // override file.
    for (const overrideField& field : overrideFields()) inQuestion.emplace_back(field.name);
    lead = base::Sprintf(
        "the INSTALLED %s predates --resolve-only, so what it registers this seat as cannot be computed and EVERY "
        "field is a possible change (it would become coordinator %q, role %q, caps %q)",
        f.Base, fresh->coordinator, fresh->role, fresh->caps);
  } else {
    inQuestion = current->differingFields(*fresh);
    // Both copies register the seat identically, so the override file is not consulted.
    if (inQuestion.empty()) return {};
    lead = base::Sprintf("refreshing %s would change what this seat registers as — %s", f.Base,
                         base::JoinStrings(current->differences(*fresh), "; "));
  }
  const bool usable = isRegularFile(overridePath);
  std::vector<std::string> reasons;
  for (const overrideField& field : overrideFields()) {
    // Unchanged fields need no statement: if just the role goes from coder to lead,
    // ZELTO_SESSION_DEFAULT_ROLE=lead is enough.
    if (std::find(inQuestion.begin(), inQuestion.end(), field.name) == inQuestion.end()) continue;
    if (std::string why = unvouchedBecause(overridePath, usable, field, *fresh); !why.empty()) {
      reasons.push_back(std::move(why));
    }
  }
  // One unvouched field is enough to withhold the refresh. The loop gathers the reasons for all of
  // them, so a single message names everything still to be stated.
  if (reasons.empty()) return {};
  return {base::Sprintf("%s, and that is not vouched for — %s. The installed hook was left alone. %s", lead,
                        base::JoinStrings(reasons, "; "), hint),
          true};
}

}  // namespace zk::wake
