/*
 * Turns task tags into the canonical form "dimension:value" and refuses those that the vocabulary
 * in force does not define. A Vocabulary is immutable once built, from a tags file or from the
 * built-in lists, and answers lookups by dimension or by bare value. LoadVocabulary chooses and
 * reads the source, and SetActiveVocabulary puts a vocabulary in force for the process. The free
 * functions at the end work on whichever one is active at the time of the call; before anything is
 * set, that is the built-in one.
 */
#include "config/tags.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"

namespace zk::config {
namespace {

using base::Errorf;
using base::Fail;
using base::Sprintf;

const char kBuiltInSource[] =
    "built-in defaults (no tags.json loaded; the project dimension is EMPTY, so every project: tag will be "
    "refused)";

// Keys must be names from TagDimensions(), since the constructor looks up nothing else. Two values
// belong to two dimensions each: "docs" (pipeline and area) and "review" (stage and area). Written
// bare they are refused as ambiguous, so they need their dimension.
std::map<TagDimension, std::vector<std::string>> BuiltInValues() {
  // clang-format off
  return {
      {"project", {}},
      {"pipeline",
       {"code", "code-light", "docs", "research", "execute-review", "draft-review", "plan-execute",
        "plan-execute-shared"}},
      {"stage", {"scope", "brief", "execute", "review", "land"}},
      {"language", {"go", "rust", "sql", "python", "shell", "markdown", "json", "yaml", "javascript", "typescript"}},
      {"risk", {"schema", "auth", "security", "credentials", "release", "public-api", "migration"}},
      {"area", {"api",      "cli",    "config",     "coordinator", "executor", "forge",  "llm",
                "notify",   "presence", "review",   "runner",      "selfupdate", "store",  "tracker",
                "watch",    "wake",   "tooling",    "mail",        "benchmark", "docs",  "deploy"}},
  };
  // clang-format on
}

// The pointer starts at the built-in vocabulary and SetActiveVocabulary ignores null, so readers
// may dereference it without a check.
struct ActiveState {
  std::shared_mutex mu;  // guards vocabulary: shared to read it, exclusive to replace it
  std::shared_ptr<const Vocabulary> vocabulary = Vocabulary::BuiltIn();
};

ActiveState& Active() {
  static ActiveState state;
  return state;
}

// Counts a value once for each dimension that lists it. The built-in lists give 0 + 8 + 5 + 10 + 7
// + 21 = 51.
int64_t CountSlots(const Vocabulary& v) {
  int64_t n = 0;
  for (const auto& d : TagDimensions()) n += static_cast<int64_t>(v.AllowedValues(d).size());
  return n;
}

}  // namespace

// The order shows in messages and decides the order of owners for a value that several dimensions
// share.
const std::vector<TagDimension>& TagDimensions() {
  static const std::vector<TagDimension> dims = {"project", "pipeline", "stage", "language", "risk", "area"};
  return dims;
}

// Builds both lookup directions from the lists: values_ from dimension to values, owners_ from
// value to dimensions. Keys outside TagDimensions() are dropped.
Vocabulary::Vocabulary(std::map<TagDimension, std::vector<std::string>> values, std::string path, std::string source)
    : path_(std::move(path)), source_(std::move(source)) {
  for (const auto& d : TagDimensions()) {
    auto it = values.find(d);
    // Creates an entry even when the input lacks this dimension. Lookups can then tell a known
    // dimension without values from an unknown one, and values_.at(d) in CanonicalTag cannot
    // throw.
    auto& list = values_[d];
    if (it != values.end()) list = std::move(it->second);
    for (const auto& v : list) owners_[v].push_back(d);
  }
}

std::shared_ptr<const Vocabulary> Vocabulary::BuiltIn() {
  return std::make_shared<const Vocabulary>(BuiltInValues(), "", kBuiltInSource);
}

// Null means an unknown dimension; a pointer to an empty list means a known one without values.
// The pointer refers into this object and must not outlive it.
const std::vector<std::string>* Vocabulary::valuesOf(std::string_view dimension) const {
  auto it = values_.find(std::string(dimension));
  return it == values_.end() ? nullptr : &it->second;
}

// Returns a copy, and an empty list both for an unknown dimension and for one without values.
std::vector<std::string> Vocabulary::AllowedValues(std::string_view dimension) const {
  const auto* values = valuesOf(dimension);
  return values ? *values : std::vector<std::string>{};
}

// Handles "dimension:value" and bare values separately. Spaces around either part are dropped, so
// " risk : auth " becomes "risk:auth", while upper and lower case stay distinct. Errors mostly
// quote the tag as the caller wrote it.
base::Result<std::string> Vocabulary::CanonicalTag(std::string_view tag) const {
  const std::string t = base::TrimSpace(tag);
  if (t.empty()) return Fail(base::NewError("empty tag"));
  const auto colons = std::count(t.begin(), t.end(), ':');
  if (colons > 1) {
    return Fail(Errorf("tag %q has more than one %q: a tag is either \"dimension:value\" or a bare value", tag, ":"));
  }
  if (colons == 1) {
    const size_t at = t.find(':');
    const std::string d = t.substr(0, at);
    const std::string dt = base::TrimSpace(d);
    const std::string wt = base::TrimSpace(std::string_view(t).substr(at + 1));
    if (const auto* values = valuesOf(dt)) {
      if (std::find(values->begin(), values->end(), wt) != values->end()) return dt + ":" + wt;
      // With values configured, the tag is simply wrong and the choices can be listed. An empty
      // list has nothing to offer, so it gets its own error type that names the dimension and
      // where the vocabulary came from.
      if (!values->empty()) {
        return Fail(
            Errorf("unknown %s tag %q; allowed %s values are: %s", dt, wt, dt, base::JoinStrings(*values, ", ")));
      }
      auto err = std::make_shared<UnconfiguredDimensionError>();
      err->Dimension = dt;
      err->Value = wt;
      err->Source = source_;
      return Fail(base::Error(std::move(err)));
    }
    // The tag's own spelling of the dimension helps find a typo.
    return Fail(Errorf("unknown tag dimension %q in %q; the dimensions are: %s", d, tag,
                       base::JoinStrings(TagDimensions(), ", ")));
  }
  if (auto it = owners_.find(t); it != owners_.end()) {
    const auto& owners = it->second;
    // A value with one owner is completed, so "go" becomes "language:go". With more owners none is
    // picked, and the message lists each full form.
    if (owners.size() == 1) return owners.front() + ":" + t;
    std::vector<std::string> forms;
    for (const auto& d : owners) forms.push_back(d + ":" + t);
    return Fail(Errorf("ambiguous tag %q: it is a value of %d dimensions — write one of: %s", tag, owners.size(),
                       base::JoinStrings(forms, ", ")));
  }
  // An unknown bare value may have been meant for a dimension that has no values yet. The error
  // then names those dimensions as candidates; with the built-in lists that is "project".
  std::vector<std::string> empty;
  for (const auto& d : TagDimensions()) {
    if (values_.at(d).empty()) empty.push_back(d);
  }
  if (!empty.empty()) {
    auto err = std::make_shared<UnconfiguredDimensionError>();
    err->Candidates = std::move(empty);
    err->Value = t;
    err->Source = source_;
    return Fail(base::Error(std::move(err)));
  }
  return Fail(Errorf(
      "unknown tag %q; it is not a value of any dimension (%s) — write it as \"dimension:value\" and see `zelto tags "
      "list` for the allowed values",
      tag, base::JoinStrings(TagDimensions(), ", ")));
}

// Checks the whole list before failing, so one error reports each bad tag, and a single bad tag
// rejects the list. Blank entries are skipped, although CanonicalTag alone would refuse them.
base::Result<std::vector<std::string>> Vocabulary::ValidateTags(const std::vector<std::string>& tags) const {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  std::vector<std::string> problems;
  for (const auto& tag : tags) {
    if (base::TrimSpace(tag).empty()) continue;
    auto canonical = CanonicalTag(tag);
    if (!canonical) {
      problems.push_back(canonical.error().Message());
      continue;
    }
    // Duplicates are detected after canonicalising, so "go" and "language:go" yield one tag. The
    // set takes a copy first, which leaves the string free to be moved.
    if (seen.insert(*canonical).second) kept.push_back(std::move(*canonical));
  }
  if (!problems.empty()) {
    return Fail(Errorf("%d invalid tag(s):\n  %s", problems.size(), base::JoinStrings(problems, "\n  ")));
  }
  // Sorting makes the result independent of the order in which the tags were given.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// CanonicalTag fills Dimension for a "dimension:value" tag and Candidates for a bare value, so an
// empty Dimension selects the second wording.
std::string UnconfiguredDimensionError::Error() const {
  if (!Dimension.empty()) {
    return Sprintf("unknown %s tag %q: this install defines NO %s values at all — add them to its %s (%s)", Dimension,
                   Value, Dimension, "tags.json", Source);
  }
  return Sprintf(
      "unknown tag %q: it is not a value of any dimension this install defines values for, and it defines NO values "
      "at all for: %s — write it as \"dimension:value\", or add those values to the install's %s (%s)",
      Value, base::JoinStrings(Candidates, ", "), "tags.json", Source);
}

std::string LoadReport::String() const {
  if (FromFile) {
    std::string line = Sprintf(
        "tag vocabulary: loaded %s — %d of %d dimensions set by the file (%s), %d value slots in force, %d project "
        "value(s)",
        Path, SetDimensions.size(), TagDimensions().size(),
        SetDimensions.empty() ? std::string("NONE") : base::JoinStrings(SetDimensions, ","), Slots, ProjectValues);
    if (ProjectValues == 0) line += " ⛔ ZERO PROJECT VALUES: every project: tag will be REFUSED";
    return line;
  }
  return Sprintf(
      "tag vocabulary: BUILT-IN DEFAULTS, no %s found — %d value slots, and the project dimension is EMPTY, so every "
      "project: tag will be REFUSED (write a %s to define this install's projects)",
      "tags.json", Slots, "tags.json");
}

std::string LoadReport::StartupLine() const {
  if (FromFile) return String();
  return Sprintf(
      "tag vocabulary: built-in defaults, no %s found — %d value slots in force. The project dimension is unset, so "
      "project:<name> tags are not accepted yet; this does not affect creating projects or adding tasks. To use "
      "project tags, write a %s naming this install's projects.",
      "tags.json", Slots, "tags.json");
}

// The flag wins over the environment variable, which wins over a tags.json next to the database.
// An environment variable set to an empty string counts as unset. The second field records whether
// the user named the file or it was merely discovered.
VocabularyFileChoice ResolveVocabularyFile(const std::string& flag_value, const std::string& database_path) {
  if (!flag_value.empty()) return {flag_value, true, "--tags-file"};
  if (const char* env = std::getenv("ZELTO_TAGS_FILE"); env != nullptr && *env != '\0') {
    return {env, true, "ZELTO_TAGS_FILE"};
  }
  if (!database_path.empty()) {
    const std::string beside = base::JoinPath({base::DirPath(database_path), "tags.json"});
    // With an error code, exists() reports a failure as false instead of throwing, so a location
    // that cannot be checked counts as having no file.
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return {beside, false, "discovered beside the database"};
  }
  return {"", false, "no tags.json named or discovered"};
}

base::Result<LoadedVocabulary> LoadVocabulary(const std::string& flag_value, const std::string& database_path) {
  const VocabularyFileChoice choice = ResolveVocabularyFile(flag_value, database_path);
  if (!choice.Path.empty()) {
    auto loaded = LoadVocabularyFile(choice.Path);
    if (loaded) return loaded;
    // A file that was chosen but cannot be loaded is an error either way, with no fallback to the
    // built-in lists. For a named file, the message also says which flag or variable named it.
    if (choice.Named) {
      return Fail(Errorf("%s names %s and it could not be used: %w", choice.Source, choice.Path, loaded.error()));
    }
    return loaded;
  }
  LoadedVocabulary out;
  out.Vocabulary = Vocabulary::BuiltIn();
  out.Report.Slots = CountSlots(*out.Vocabulary);
  return out;
}

// Replaces the pointer under the exclusive lock. Callers that already hold the previous vocabulary
// keep it alive and finish with it.
void SetActiveVocabulary(std::shared_ptr<const Vocabulary> vocabulary) {
  if (!vocabulary) return;
  auto& state = Active();
  std::unique_lock lock(state.mu);
  state.vocabulary = std::move(vocabulary);
}

// Copies the pointer under the shared lock, so the caller's lookups run without holding it.
std::shared_ptr<const Vocabulary> ActiveVocabulary() {
  auto& state = Active();
  std::shared_lock lock(state.mu);
  return state.vocabulary;
}

// Each of these wrappers fetches the active vocabulary anew, so two calls may see different ones
// if it is replaced in between. Hold one ActiveVocabulary() result when several answers must
// agree.
base::Result<std::string> CanonicalTag(std::string_view tag) { return ActiveVocabulary()->CanonicalTag(tag); }

base::Result<std::vector<std::string>> ValidateTags(const std::vector<std::string>& tags) {
  return ActiveVocabulary()->ValidateTags(tags);
}

std::vector<std::string> AllowedValues(std::string_view dimension) {
  return ActiveVocabulary()->AllowedValues(dimension);
}

}  // namespace zk::config
