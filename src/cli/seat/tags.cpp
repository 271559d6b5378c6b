/*
 * Works out the tags of a task and shows the vocabulary they are checked against. The vocabulary
 * comes from a named file, a file found in the config directory or the built-in set, and is loaded
 * at most once for each shared state. resolveTaskTags needs that load to succeed, then merges the
 * tags the user wrote, those derived from the paths among the task's refs, and the project and
 * pipeline tags. Derivation runs each path through an extension table and two pattern tables.
 */
#include "cli/seat/tags.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/frame_internal.h"
#include "cli/seat/seat_cmds_internal.h"
#include "cli/seat/tags_internal.h"
#include "cli/table.h"
#include "mail/configdir.h"

namespace zk::cli {

namespace {

constexpr std::string_view kTagsFileEnv = "ZELTO_TAGS_FILE";
constexpr std::string_view kTagsFileName = "tags.json";

// Keys are lower case with their dot, as LanguageForPath looks them up; a key in another form
// would not be found.
const std::map<std::string, std::string, std::less<>>& languageByExtension() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".go", "go"},    {".rs", "rust"},       {".sql", "sql"},       {".py", "python"},
      {".sh", "shell"}, {".md", "markdown"},   {".json", "json"},     {".yaml", "yaml"},
      {".yml", "yaml"}, {".js", "javascript"}, {".ts", "typescript"},
  };
  return table;
}

// The outcome of the one load of a process; replaced whole by a reset.
struct vocabularyOnce {
  std::once_flag once;
  // Written inside the call_once of installCLIVocabulary, so it may be read without the mutex once
  // that call has returned.
  cliVocabularyOutcome outcome;
};
// Guards vocabularyState, the pointer a reset swaps while a load reads it.
std::mutex vocabularyStateMu;
// Shared ownership lets a load that is still running finish on its old state after a reset has put
// a new one here.
std::shared_ptr<vocabularyOnce> vocabularyState = std::make_shared<vocabularyOnce>();

// Copies the pointer and lets go of the mutex at once, so the lock is not held while a file is
// loaded.
std::shared_ptr<vocabularyOnce> currentVocabularyState() {
  std::lock_guard lock(vocabularyStateMu);
  return vocabularyState;
}

// Ends in one of three ways: the file's vocabulary is active, Err is set, or no file applies and
// the built-in set is active. A file that fails to load does not fall back to the built-in set.
cliVocabularyOutcome loadSeatVocabulary() {
  const vocabularySource src = cliVocabularySource();
  cliVocabularyOutcome out;
  if (!src.Path.empty()) {
    auto loaded = config::LoadVocabularyFile(src.Path);
    if (loaded) {
      config::SetActiveVocabulary(loaded->Vocabulary);
      out.Report = loaded->Report;
    } else if (src.Named) {
      // Names the variable as well as the file, so the user can tell which setting led here. A
      // discovered file reports the bare load error.
      out.Err = base::Errorf("%s names %s and it could not be used: %w", kTagsFileEnv, src.Path, loaded.error());
    } else {
      out.Err = loaded.error();
    }
    return out;
  }
  auto builtin = config::Vocabulary::BuiltIn();
  config::SetActiveVocabulary(builtin);
  out.Report.Path = builtin->Source();
  for (const auto& d : config::TagDimensions()) {
    // Counts per dimension, so a value allowed in two dimensions fills two slots.
    out.Report.Slots += static_cast<int64_t>(builtin->AllowedValues(d).size());
  }
  out.Report.ProjectValues = static_cast<int64_t>(builtin->AllowedValues("project").size());
  return out;
}

// "a/b.go" gives "b.go", and a path without a slash comes back whole.
std::string lastPathElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A malformed pattern matches nothing.
bool pathGlobMatch(std::string_view pattern, std::string_view name) {
  auto m = base::MatchPath(pattern, name);
  return m && *m;
}

std::vector<std::string> splitSlash(std::string_view s) { return splitOn(s, "/"); }

// The set answers whether the tag is new and the vector holds the result, so a tag that comes from
// two sources is kept once.
void addTagOnce(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& tag) {
  if (seen.insert(tag).second) out.push_back(tag);
}

}  // namespace

// Patterns name the layout of this system's own source tree. Narrow rows
// come first: the broad tooling/**, *.md and scripts/** rows would
// otherwise take paths that belong to a named area.
const std::vector<pathPatternRow>& areaRows() {
  static const std::vector<pathPatternRow> rows = {
      {"internal/api/**", "api"},
      {"internal/cli/**", "cli"},
      {"cmd/zelto/**", "cli"},
      {"internal/config/**", "config"},
      {"internal/coord/**", "coordinator"},
      {"cmd/zelto-coordinator/**", "coordinator"},
      {"internal/executor/**", "executor"},
      {"internal/forge/**", "forge"},
      {"internal/llm/**", "llm"},
      {"internal/notify/**", "notify"},
      {"internal/presence/**", "presence"},
      {"internal/review/**", "review"},
      {"internal/runner/**", "runner"},
      {"cmd/zelto-runner/**", "runner"},
      {"cmd/zelto-work/**", "runner"},
      {"internal/selfupdate/**", "selfupdate"},
      {"internal/store/**", "store"},
      {"internal/tracker/**", "tracker"},
      {"internal/jira/**", "tracker"},
      {"internal/watch/**", "watch"},
      {"internal/wakeconverge/**", "wake"},
      {"tooling/role-wake/**", "wake"},
      {"tooling/session-start/**", "wake"},
      {"tooling/**", "tooling"},
      {"benchmark/**", "benchmark"},
      {"docs/**", "docs"},
      {"*.md", "docs"},
      {"deploy/**", "deploy"},
      {"scripts/**", "deploy"},
  };
  return rows;
}

const std::vector<pathPatternRow>& riskRows() {
  // Here all matching rows count, unlike in areaRows. That is why one pattern stands twice to give
  // two risks: db/migrate_auth.sql yields schema, migration and credentials.
  static const std::vector<pathPatternRow> rows = {
      {"**/schema.sql", "schema"},        {"**/schema.sql", "migration"},        {"**/*migrat*", "schema"},
      {"**/*migrat*", "migration"},       {"**/*auth*", "credentials"},          {"**/*token*", "credentials"},
      {"**/*credential*", "credentials"}, {"internal/selfupdate/**", "release"}, {"scripts/release.sh", "release"},
  };
  return rows;
}

// Picks the source without opening it. The variable wins over the config directory, and an empty
// variable counts as unset.
vocabularySource cliVocabularySource() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  if (const char* named = std::getenv(std::string(kTagsFileEnv).c_str()); named != nullptr && *named != '\0') {
    // Existence is not tested for a named file, so a wrong path surfaces as a load error instead
    // of quietly giving another vocabulary.
    return {named, true, std::string(kTagsFileEnv)};
  }
  const mail::ConfigDirResolution dir = mail::ResolveConfigDir();
  if (!dir.Dir.empty()) {
    const std::string file = base::JoinPath({dir.Dir, kTagsFileName});
    // With an error_code, exists does not throw when the lookup fails.
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return {file, false, "discovered in this seat's config dir"};
  }
  return {"", false, "no tags.json named or discovered for this seat"};
}

// The first call loads; callers arriving meanwhile wait, and later ones get a copy of the same
// outcome. A failed load is remembered too and is not tried again.
cliVocabularyOutcome installCLIVocabulary() {
  auto state = currentVocabularyState();
  std::call_once(state->once, [&] { state->outcome = loadSeatVocabulary(); });
  return state->outcome;
}

void resetCLIVocabularyForTest() {
  {
    std::lock_guard lock(vocabularyStateMu);
    // A once_flag cannot be rearmed, so the whole state is replaced. The inner block ends the lock
    // before the built-in vocabulary is made active.
    vocabularyState = std::make_shared<vocabularyOnce>();
  }
  config::SetActiveVocabulary(config::Vocabulary::BuiltIn());
}

// Sorts each tag into one of three lists: accepted in canonical form, of a dimension without local
// values, or wrong. One wrong tag refuses the whole set, but the loop runs to the end first, so
// the error names all of them.
base::Result<std::vector<std::string>> validateWrittenTags(const std::vector<std::string>& tags, std::ostream& err) {
  std::vector<std::string> kept;
  std::vector<std::string> unchecked;
  std::vector<std::string> problems;
  for (const auto& tag : tags) {
    const std::string trimmed = base::TrimSpace(tag);
    if (trimmed.empty()) continue;
    auto canonical = config::CanonicalTag(trimmed);
    if (canonical) {
      kept.push_back(*canonical);
    } else if (base::As<config::UnconfiguredDimensionError>(canonical.error()) != nullptr) {
      // Kept as written apart from the outer spaces, since there is no canonical form to take.
      unchecked.push_back(trimmed);
    } else {
      problems.push_back(canonical.error().Message());
    }
  }
  if (!problems.empty()) return base::Fail(base::NewError(base::JoinStrings(problems, "\n  ")));
  if (!unchecked.empty()) {
    // A warning, not a failure: these tags are returned with the others.
    err << base::Sprintf(
        "⚠ %d tag(s) not checked locally (%s): this seat's vocabulary defines no values for that dimension.\n"
        "  They go to the coordinator, which decides. Provision %s for this seat to check them here.\n",
        unchecked.size(), base::JoinStrings(unchecked, ", "), kTagsFileName);
  }
  kept.insert(kept.end(), unchecked.begin(), unchecked.end());
  // unique drops equal neighbours, so the sort has to come first.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// Merges three sources of tags into one sorted list without repeats. They differ in how strict
// they are: a wrong written tag fails the call, derived tags go in as built, and a project or
// pipeline tag that the vocabulary does not accept is left out.
base::Result<std::vector<std::string>> resolveTaskTags(const std::string& tags_text, const std::string& project,
                                                       const std::string& pipeline,
                                                       const std::vector<std::string>& refs, std::ostream& err) {
  // Even a task without written tags waits for a usable vocabulary: a
  // broken tags.json must not let tasks through unchecked.
  const cliVocabularyOutcome vocab = installCLIVocabulary();
  if (vocab.Err) return base::Fail(base::Errorf("tag vocabulary: %w", vocab.Err));
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Blank text means that no tags were written, which is no error.
  if (!base::TrimSpace(tags_text).empty()) {
    auto written = validateWrittenTags(splitOn(tags_text, ","), err);
    if (!written) return base::Fail(base::Errorf("--tags: %w", written.error()));
    for (const auto& t : *written) {
      if (!t.empty()) addTagOnce(out, seen, t);
    }
  }
  for (const auto& t : DeriveTags(pathsFromRefs(refs))) addTagOnce(out, seen, t);
  for (const std::string& tag : {"project:" + project, "pipeline:" + pipeline}) {
    auto canonical = config::CanonicalTag(tag);
    if (canonical && !canonical->empty()) addTagOnce(out, seen, *canonical);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Picks the refs that look like file paths: blanks, URLs and "kind:value" refs drop out.
std::vector<std::string> pathsFromRefs(const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    const std::string r = base::TrimSpace(ref);
    if (r.empty() || r.find("://") != std::string::npos) continue;
    const size_t colon = r.find(':');
    if (colon != std::string::npos && colon > 0) {
      const std::string_view kind = std::string_view(r).substr(0, colon);
      // "issue:42" is skipped because "issue" holds neither a slash nor a dot. "src/a.go:12"
      // stays, whole and with its colon, because the part before the colon looks like a path.
      if (kind.find('/') == std::string_view::npos && kind.find('.') == std::string_view::npos) continue;
    }
    out.push_back(base::CleanPath(r));
  }
  return out;
}

bool matchPathPattern(std::string_view pattern, std::string_view path) {
  std::string p(path);
  // Path and patterns must use the same separator, so backslashes become slashes before the path
  // is cleaned.
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::CleanPath(p);
  if (p.starts_with("./")) p.erase(0, 2);
  if (pattern.size() >= 3 && pattern.ends_with("/**")) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 3);
    if (prefix.find('*') == std::string_view::npos) {
      return p == prefix || (p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '/');
    }
    // Only what lies below the directory, never the directory itself.
    const auto want = splitSlash(prefix);
    const auto got = splitSlash(p);
    if (got.size() <= want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!pathGlobMatch(want[i], got[i])) return false;
    }
    return true;
  }
  if (pattern.size() >= 3 && pattern.starts_with("**/")) return pathGlobMatch(pattern.substr(3), lastPathElement(p));
  if (pattern.find('/') == std::string_view::npos) return pathGlobMatch(pattern, lastPathElement(p));
  return pathGlobMatch(pattern, p);
}

// The extension is put in lower case first, so README.MD is markdown. An unknown one gives an
// empty string, and DeriveTags then adds no language tag.
std::string LanguageForPath(std::string_view path) {
  const auto& table = languageByExtension();
  auto it = table.find(base::ToLower(base::ExtPath(path)));
  return it == table.end() ? "" : it->second;
}

std::vector<std::string> RisksForPath(std::string_view path) {
  std::vector<std::string> out;
  for (const auto& row : riskRows()) {
    if (!matchPathPattern(row.Pattern, path)) continue;
    // Several rows can lead to the same risk: auth_token.go matches two credentials rows and gets
    // the value once.
    if (std::find(out.begin(), out.end(), row.Value) == out.end()) out.emplace_back(row.Value);
  }
  return out;
}

// The path internal/selfupdate/token.go gives area:selfupdate, language:go, risk:credentials and
// risk:release. The set removes repeats across paths and sorts the result.
std::vector<std::string> DeriveTags(const std::vector<std::string>& paths) {
  std::set<std::string> tags;
  for (const auto& raw : paths) {
    const std::string path = base::TrimSpace(raw);
    if (path.empty()) continue;
    if (const std::string lang = LanguageForPath(path); !lang.empty()) tags.insert("language:" + lang);
    for (const auto& row : areaRows()) {
      if (matchPathPattern(row.Pattern, path)) {
        tags.insert("area:" + std::string(row.Value));
        // One area for each path: without the break the broad rows would add theirs as well.
        break;
      }
    }
    for (const auto& risk : RisksForPath(path)) tags.insert("risk:" + risk);
  }
  return {tags.begin(), tags.end()};
}

// Prints one row for each dimension, then where the vocabulary came from, then whether a bare
// value is enough to name a tag. The word "list" may be left out.
base::Result<> CmdTagsList(const base::Context&, Client& c, const std::vector<std::string>& args, const Streams& io) {
  if (inHelpMode() || c.HelpRequest()) return {};
  if (!args.empty() && args.front() != "list") return base::Fail(base::NewError("usage: zelto tags list"));
  const cliVocabularyOutcome vocab = installCLIVocabulary();
  // A vocabulary that failed to load ends the command here, before ActiveVocabulary is asked for a
  // table that does not reflect the file.
  if (vocab.Err) return base::Fail(base::Errorf("tag vocabulary: %w", vocab.Err));

  const auto active = config::ActiveVocabulary();
  TableWriter table;
  table.Add("DIMENSION\tN\tALLOWED VALUES");
  int64_t slots = 0;
  // Maps each value to the dimensions that allow it. A value with two or more owners is ambiguous
  // when written bare.
  std::map<std::string, std::vector<std::string>> owners;  // byte order of the value
  for (const auto& d : config::TagDimensions()) {
    const auto values = active->AllowedValues(d);
    slots += static_cast<int64_t>(values.size());
    for (const auto& v : values) owners[v].push_back(d);
    table.Add(
        base::Sprintf("%s\t%d\t%s", d, values.size(),
                      values.empty() ? std::string("(none defined by this install)") : base::JoinStrings(values, " ")));
  }
  table.Flush(io.Out);
  // A failed write leaves its mark on the stream, so one test here covers the whole table.
  if (!io.Out) return base::Fail(base::NewError("write the vocabulary table: output stream failed"));

  io.Out << base::Sprintf("\nvocabulary: %s\n", vocab.Report.String());
  if (!vocab.Report.FromFile) {
    io.Out << base::Sprintf(
        "⚠ BUILT-IN DEFAULTS — this seat loaded no %s. The coordinator decides what is\n  accepted on write, and it "
        "may have a different vocabulary than the one above.\n",
        kTagsFileName);
  }
  io.Out << base::Sprintf("\n%d value slots across %d dimensions", slots, config::TagDimensions().size());

  std::vector<std::string> shared;
  int64_t distinct = slots;
  for (auto& [value, dims] : owners) {
    if (dims.size() < 2) continue;
    // Starting from all slots, a value found in n dimensions takes off n - 1. With 10 slots and
    // one value in three dimensions, 8 distinct values remain.
    distinct -= static_cast<int64_t>(dims.size()) - 1;
    std::sort(dims.begin(), dims.end());
    shared.push_back(base::Sprintf("%q is a %s", value, base::JoinStrings(dims, " and a ")));
  }
  if (shared.empty()) {
    io.Out << " (all distinct). A tag is written \"dimension:value\"; a bare value is\naccepted because on this "
              "install every value belongs to exactly one dimension.\n";
    return {};
  }
  io.Out << base::Sprintf(
      ", %d distinct values. A tag is written\n\"dimension:value\"; a bare value is accepted only when it belongs to "
      "ONE dimension —\non this install %s, so %s must be written in full.\n",
      distinct, base::JoinStrings(shared, "; "), shared.size() == 1 ? "it" : "they");
  return {};
}

}  // namespace zk::cli
