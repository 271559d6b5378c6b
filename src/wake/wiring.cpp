// Wiring the session-start hook into the agent tool's settings: one
// SessionStart entry and the seat's pipeline scope, only when the installed
// hook is exactly the copy this build ships. Whatever cannot be decided is
// reported and the settings file is left byte for byte as it was.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "wake/wake_internal.h"

namespace zk::wake {

namespace {

namespace json = ::zk::base::json;
using rawMap = std::map<std::string, json::RawMessage>;

constexpr std::string_view kSessionStart = "SessionStart";
constexpr std::string_view kScopeKey = "ZELTO_SESSION_PIPELINES";
// Added to the resolved target's name, not to the settings path, so behind a symbolic link the
// backup lies beside the real file. The name is fixed: each merge replaces the backup of the one
// before.
constexpr std::string_view kBackupSuffix = ".zelto-pre-converge.bak";

// Used to look into existing entries and to build the new one. Existing entries are written back
// from their raw text, not from this type, so fields it does not know survive a merge.
struct hookCmd {
  std::string Type;
  std::string Command;
};
template <class Io>
void JSONFields(Io& io, hookCmd& c) {
  io.Field("type", c.Type);
  io.Field("command", c.Command);
}

struct hookEntry {
  std::string Matcher;
  std::vector<hookCmd> Hooks;
};
template <class Io>
void JSONFields(Io& io, hookEntry& e) {
  // An empty matcher is left out, so the entry this code adds has only a "hooks" list with one
  // command.
  io.Field("matcher", e.Matcher, json::OmitEmpty);
  io.Field("hooks", e.Hooks);
}

// An absent object decodes to an empty map. A value that is not a string is an error, which
// callers turn into a refusal rather than dropping the variable.
base::Result<std::map<std::string, std::string>> decodeEnv(const std::optional<std::string>& envJSON) {
  std::map<std::string, std::string> env;
  if (!envJSON) return env;
  if (auto read = json::Unmarshal(*envJSON, env); !read) return base::Fail(read.error());
  return env;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// scopeValue drops them afterwards.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Tells an absent key (none) from a key that is present with the value null, whose text is "null".
std::optional<std::string> rawOf(const rawMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return it->second.Text;
}

// Lets a null "hooks", "SessionStart" or "env" count as absent, so that the merge puts a real
// value in its place.
bool isNullText(const std::string& raw) { return base::TrimSpace(raw) == "null"; }

Result settingsResult(const ConvergeOptions& opts, Outcome o, std::string detail) {
  return Result{std::string(kSettingsResultName), opts.Settings, o, std::move(detail)};
}

}  // namespace

// The normal form in which scopes are stored and compared: {" a ", "", "b"} becomes "a,b". Order
// and duplicates stay as given, and an empty result means that no scope is configured.
std::string scopeValue(const std::vector<std::string>& scope) {
  std::vector<std::string> kept;
  for (const auto& s : scope) {
    if (std::string t = base::TrimSpace(s); !t.empty()) kept.push_back(std::move(t));
  }
  return base::JoinStrings(kept, ",");
}

// Brings the stored text into normal form, so "a, ,b" is read as "a,b" and a text of only commas
// and blanks as no scope at all.
base::Result<std::string> recordedScope(const std::optional<std::string>& envJSON) {
  auto env = decodeEnv(envJSON);
  if (!env) return base::Fail(env.error());
  auto it = env->find(std::string(kScopeKey));
  return scopeValue(splitCommas(it == env->end() ? "" : it->second));
}

// Decodes the whole object and encodes it again with one key replaced, so the seat's other
// variables keep their values though not necessarily their order.
base::Result<scopedEnv> withScope(const std::optional<std::string>& envJSON, const std::string& scope) {
  auto env = decodeEnv(envJSON);
  if (!env) return base::Fail(env.error());
  scopedEnv out;
  auto it = env->find(std::string(kScopeKey));
  // Must be worked out before the assignment below, after which the stored value would always
  // equal scope. The comparison is with the text as stored: "a, b" against "a,b" counts as a
  // change and is rewritten in normal form.
  out.changed = it == env->end() || it->second != scope;
  (*env)[std::string(kScopeKey)] = scope;
  auto text = json::Marshal(*env);
  if (!text) return base::Fail(text.error());
  out.json = std::move(*text);
  return out;
}

// writeAtomic renames over the path it is given, which would turn a symbolic link into a plain
// file; writers therefore need the name behind the link. The path must exist, since a failing
// lstat is an error.
base::Result<std::string> writeTargetOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::MakePathError("lstat", path, errno));
  // Only the last component is looked at. A plain file below a linked directory comes back
  // unchanged, and so is not reported as a symbolic link later on.
  if (!S_ISLNK(st.st_mode)) return path;
  // realpath may write up to PATH_MAX bytes including the terminator, so the buffer must not be
  // smaller.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return base::Fail(base::MakePathError("lstat", path, errno));
  return std::string(resolved);
}

// Decides by the bytes on disk, not by what the delivery reported: outcome goes into the messages
// and matters to the decision only in a dry run. An up-to-date report with an altered file still
// blocks.
std::string staleHookBlocksWiring(const File& hook, Outcome outcome, const std::string& path,
                                  const ConvergeOptions& opts, const digestTable& known) {
  // Written in a dry run is only a plan. The disk still holds the earlier copy or none, and
  // checking that would report a block the real run would not meet.
  if (opts.DryRun && outcome == Outcome::Written) return "";
  auto installed = base::ReadFile(path);
  if (!installed) {
    // A missing hook and an unreadable one both block, but only the first can be cured by
    // installing it, so the messages differ.
    if (base::Is(installed.error(), base::ErrNotExist())) {
      return base::Sprintf(
          "the hook is not installed at %s (the delivery reported %s), and a settings entry naming a script that is "
          "not there would fail at every session start. Install %s on this seat and converge again",
          path, std::string(OutcomeText(outcome)), hook.RepoPath);
    }
    return base::Sprintf(
        "the installed hook at %s could not be read (%v), so whether it is the copy this build ships cannot be "
        "decided — nothing was wired",
        path, installed.error());
  }
  // The stamp carries a version, so the same script stamped by two builds differs in bytes.
  // Hashing without the stamp compares the content alone.
  const std::string d = SHA256(unstamp(*installed));
  const std::string s = hook.SourceDigest();
  if (d == s) return "";
  // Reached only when the digest is not this build's. A match in the table means an older shipped
  // copy; no match means an unknown one. Both block, and the messages show the first 12 digits of
  // each digest.
  if (knownDigest(hook.Name, d, known)) {
    return base::Sprintf(
        "the installed %s is sha256 %s — a copy this repository shipped before, but NOT the one this build ships "
        "(%s). An older hook does not pass --pipelines, and registration overwrites a seat's pipelines with the "
        "defaults, so wiring it would reset this seat's scope at every session start. The delivery reported %s; "
        "nothing was wired",
        hook.Base, d.substr(0, 12), s.substr(0, 12), std::string(OutcomeText(outcome)));
  }
  return base::Sprintf(
      "the installed %s is sha256 %s, which matches no version this repository has shipped (this build ships %s) — "
      "it is not ours to vouch for, so it was not wired. The delivery reported %s. Diff it against %s and fold the "
      "change in, or delete it to accept the shipped copy",
      hook.Base, d.substr(0, 12), s.substr(0, 12), std::string(OutcomeText(outcome)), hook.RepoPath);
}

Result wireIfTheHookIsCurrent(const File& hook, const Result& hookResult, const ConvergeOptions& opts,
                              const digestTable& known) {
  const std::string path = destOf(hook, opts);
  // Checked before the settings are opened, so a blocked hook leaves them unread as well as
  // unwritten. The path comes from destOf and is also the text that wireSessionStart looks for and
  // writes.
  if (std::string why = staleHookBlocksWiring(hook, hookResult.Outcome, path, opts, known); !why.empty()) {
    return settingsResult(opts, Outcome::Withheld, std::move(why));
  }
  return wireSessionStart(path, opts);
}

namespace {

// What wiring has read of the settings file. Each step returns the result
// that ends the wiring, or none to go on.
struct settingsRead {
  std::string original;  // the bytes before the merge
  // Values stay as raw text, so keys that wiring does not deal with go back with the values they
  // had.
  rawMap top;
  // Set by chooseScope and used again when the new env object is built; none when the file has no
  // "env".
  std::optional<std::string> envRaw;
  // scope is in normal form; source is the phrase that tells the reader of the report where it
  // came from.
  std::string scope, source;
  // The other events under "hooks", also as raw text, so that they survive the merge.
  rawMap hooks;
  std::vector<json::RawMessage> entries;  // hooks.SessionStart
  bool wired = false;                     // an entry already runs the hook
};

// The settings file, read and decoded as one JSON object. A missing file is
// reported, never created; a symbolic link to a missing file is followed,
// never replaced.
std::optional<Result> readSettings(const ConvergeOptions& opts, settingsRead& s) {
  auto original = base::ReadFile(opts.Settings);
  if (!original) {
    // Only a missing file goes on to the checks below. Any other error, such as a denied
    // permission, says nothing about whether the file exists.
    if (!base::Is(original.error(), base::ErrNotExist())) {
      return settingsResult(opts, Outcome::Failed, original.error().Message());
    }
    struct stat st;
    // Reading through a dangling link fails just like reading a missing file. lstat looks at the
    // link itself and tells them apart: Failed for the link, Absent for no file.
    if (::lstat(opts.Settings.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string link(PATH_MAX, '\0');
      const ssize_t n = ::readlink(opts.Settings.c_str(), link.data(), link.size());
      // readlink adds no terminator and returns the length, so the buffer is cut to it; on -1 the
      // name becomes empty.
      link.resize(n < 0 ? 0 : static_cast<size_t>(n));
      return settingsResult(opts, Outcome::Failed,
                            base::Sprintf("the settings path is a symlink to %q, which does not exist — left "
                                          "untouched; a converge follows the link, it does not replace it with a "
                                          "file of its own",
                                          link));
    }
    return settingsResult(opts, Outcome::Absent,
                          "no settings file on this seat — a converge reports that, it does not create one");
  }
  s.original = std::move(*original);

  // The parsed value is kept beside the decoded map because an empty map could not tell `null`
  // from `{}`, and only the second can be merged into.
  auto parsed = json::Parse(s.original);
  base::Result<> decoded = parsed ? json::Unmarshal(s.original, s.top) : base::Result<>(base::Fail(parsed.error()));
  if (parsed && decoded && parsed->IsNull()) {
    return settingsResult(
        opts, Outcome::Failed,
        "settings file holds the JSON literal `null` rather than an object — left untouched. It parses, but there is "
        "no object to merge the SessionStart hook into; replace it with `{}` (or the settings this seat should have) "
        "and converge again");
  }
  if (!decoded) {
    return settingsResult(opts, Outcome::Failed,
                          base::Sprintf("settings file does not parse as JSON (%v) — left untouched, because a file "
                                        "we cannot read is a file we cannot merge into",
                                        decoded.error()));
  }
  return std::nullopt;
}

// The scope to record: the converge environment's, else the one the file
// already holds. Without either the hook is not wired.
std::optional<Result> chooseScope(const ConvergeOptions& opts, settingsRead& s) {
  s.envRaw = rawOf(s.top, "env");
  // Decoded even when the converge environment supplies the scope, because the new value has to be
  // merged into this same object. A malformed one stops the run here.
  auto recorded = recordedScope(s.envRaw);
  if (!recorded) {
    return settingsResult(opts, Outcome::Failed,
                          base::Sprintf("settings file has an `env` key that is not an object of strings (%v) — left "
                                        "untouched, so the configured scope cannot be read",
                                        recorded.error()));
  }
  s.scope = scopeValue(opts.Scope);
  s.source = "ZELTO_SESSION_PIPELINES in the converge environment";
  // The converge environment wins: with "b" there and "a" in the file the scope is "b". With
  // nothing there "a" stays, so a converge run without the variable does not clear the seat's
  // scope.
  if (s.scope.empty()) {
    s.scope = *recorded;
    s.source = "the scope already recorded in the settings file";
  }
  if (s.scope.empty()) {
    return settingsResult(
        opts, Outcome::Withheld,
        "no pipeline scope is configured for this seat — neither ZELTO_SESSION_PIPELINES in the converge environment "
        "nor an env entry in the settings file — and wiring the hook without one would make every session start "
        "RE-REGISTER with the default scope (registration overwrites pipelines; empty means "
        "store.DefaultPipelineTemplates, not \"all\"). Set ZELTO_SESSION_PIPELINES for this seat and converge again");
  }
  return std::nullopt;
}

// The hooks object and its SessionStart list, each as it stands, and
// whether an entry already runs the hook.
std::optional<Result> readSessionStart(const std::string& hookPath, const ConvergeOptions& opts, settingsRead& s) {
  // Absent or null leaves s.hooks empty, and the merge then creates the object. Any other value
  // that is not an object ends the wiring.
  if (auto raw = rawOf(s.top, "hooks"); raw && !isNullText(*raw)) {
    if (auto read = json::Unmarshal(*raw, s.hooks); !read) {
      return settingsResult(opts, Outcome::Failed,
                            base::Sprintf("settings file has a `hooks` key that is not an object (%v) — left "
                                          "untouched rather than replaced",
                                          read.error()));
    }
  }
  if (auto raw = rawOf(s.hooks, kSessionStart); raw && !isNullText(*raw)) {
    if (auto read = json::Unmarshal(*raw, s.entries); !read) {
      return settingsResult(opts, Outcome::Failed,
                            base::Sprintf("settings file has a hooks.%s that is not a list (%v) — left untouched, "
                                          "because appending to it would mean guessing what it means",
                                          kSessionStart, read.error()));
    }
  }
  // The loop goes on after a match, so an entry of unexpected shape is refused wherever it stands
  // in the list.
  for (size_t i = 0; i < s.entries.size(); ++i) {
    hookEntry entry;
    if (auto read = json::Unmarshal(s.entries[i].Text, entry); !read) {
      return settingsResult(opts, Outcome::Failed,
                            base::Sprintf("hooks.%s[%d] does not have the expected shape (%v), so whether the hook is "
                                          "already wired cannot be determined — left untouched",
                                          kSessionStart, static_cast<int64_t>(i), read.error()));
    }
    // The path only has to occur in the command, so "bash <path>" counts as wired too and no
    // second entry is added. The entry's matcher plays no part.
    for (const hookCmd& c : entry.Hooks) s.wired = s.wired || c.Command.find(hookPath) != std::string::npos;
  }
  return std::nullopt;
}

// The merged file: the hook's entry appended when missing, the list, the
// hooks object and the env object put back, indented by two blanks.
base::Result<std::string> mergeSettings(const std::string& hookPath, settingsRead& s, const scopedEnv& env) {
  // When only the scope changes the list keeps its entries. A new one goes at the end, after those
  // already there.
  if (!s.wired) {
    auto entry = json::Marshal(hookEntry{"", {hookCmd{"command", hookPath}}});
    if (!entry) return base::Fail(entry.error());
    s.entries.push_back(json::RawMessage{*entry});
  }
  auto list = json::Marshal(s.entries);
  if (!list) return base::Fail(list.error());
  // Built from the inside out: each level is copied as text into the one above it, so the list
  // must be in s.hooks before that is encoded, and s.hooks before s.top.
  s.hooks[std::string(kSessionStart)] = json::RawMessage{*list};
  auto hooksText = json::Marshal(s.hooks);
  if (!hooksText) return base::Fail(hooksText.error());
  s.top["hooks"] = json::RawMessage{*hooksText};
  s.top["env"] = json::RawMessage{env.json};
  // s.top is a sorted map, so the top-level keys do not keep the order they had in the file.
  return json::MarshalIndent(s.top, "", "  ");
}

// Writes the merge through to target, after a backup of the file as it
// was; returns the note on a symbolic link followed or a backup not made.
base::Result<std::string> writeSettings(const ConvergeOptions& opts, const settingsRead& s, const std::string& target,
                                        const std::string& merged) {
  std::string prefix;
  if (target != opts.Settings) {
    prefix = base::Sprintf("%s is a symlink, so the merge was written through it to %s; ", opts.Settings, target);
  }
  // The backup holds the bytes as read, not a re-encoded form, and has mode 0600 whatever the
  // settings file has. Failing to make it does not stop the merge; it only adds a note to the
  // result.
  if (auto backup = writeAtomic(target + std::string(kBackupSuffix), s.original, 0600); !backup) {
    prefix += "could not write a .zelto-pre-converge.bak beside the settings file: " + backup.error().Message() + "; ";
  }
  // writeAtomic puts a new file in place of the old one, so the old permission bits must be passed
  // on or they would be lost. 0600 applies when they cannot be read.
  mode_t mode = 0600;
  if (struct stat st; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 0777;
  if (auto written = writeAtomic(target, merged + "\n", mode); !written) return base::Fail(written.error());
  return prefix;
}

}  // namespace

// The reading steps run in a fixed order, each using fields of s that an earlier one filled, and
// the first to return a result ends the wiring. Nothing is written before writeSettings, so a
// refusal on the way leaves the file untouched.
Result wireSessionStart(const std::string& hookPath, const ConvergeOptions& opts) {
  if (opts.Settings.empty()) {
    return settingsResult(opts, Outcome::Failed, "no settings path was resolved, so the hook cannot be wired");
  }
  settingsRead s;
  if (auto stop = readSettings(opts, s)) return *stop;
  if (auto stop = chooseScope(opts, s)) return *stop;
  if (auto stop = readSessionStart(hookPath, opts, s)) return *stop;
  // A null env is passed on as absent, so withScope starts from an empty map and the result is an
  // object with just the scope.
  auto env = withScope(s.envRaw && !isNullText(*s.envRaw) ? s.envRaw : std::nullopt, s.scope);
  if (!env) return settingsResult(opts, Outcome::Failed, env.error().Message());
  // Both must hold. A wired hook with another scope still needs a write, while a repeated converge
  // stops here and touches neither the file nor its backup.
  if (s.wired && !env->changed) {
    return settingsResult(opts, Outcome::UpToDate,
                          base::Sprintf("hooks.%s already runs %s, and %s is already %q (from %s)", kSessionStart,
                                        hookPath, kScopeKey, s.scope, s.source));
  }
  // Comes after the checks on content, so a dry run reports the same refusals as a real one.
  // Written here means that a real run would go on to write.
  if (opts.DryRun) return settingsResult(opts, Outcome::Written, "dry run — not written");
  auto target = writeTargetOf(opts.Settings);
  if (!target) {
    return settingsResult(opts, Outcome::Failed,
                          base::Sprintf("the settings path could not be resolved to the file it names (%v) — left "
                                        "untouched rather than written to a path we are unsure of",
                                        target.error()));
  }

  const bool was_wired = s.wired;
  auto merged = mergeSettings(hookPath, s, *env);
  if (!merged) return settingsResult(opts, Outcome::Failed, merged.error().Message());
  auto prefix = writeSettings(opts, s, *target, *merged);
  if (!prefix) return settingsResult(opts, Outcome::Failed, prefix.error().Message());
  // The entry was there before, so only the scope changed, and the message claims no new wiring.
  if (was_wired) {
    return settingsResult(
        opts, Outcome::Written,
        *prefix + base::Sprintf("hooks.%s already ran the hook; set %s=%q", kSessionStart, kScopeKey, s.scope));
  }
  return settingsResult(opts, Outcome::Written,
                        *prefix + base::Sprintf("wired hooks.%s to run %s and set %s=%q (from %s)", kSessionStart,
                                                hookPath, kScopeKey, s.scope, s.source));
}

}  // namespace zk::wake
