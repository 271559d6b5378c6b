// Choosing the lessons that apply to a task at a stage.
#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "config/tags.h"
#include "playbook/playbook_internal.h"

namespace zk::playbook {
namespace {

using base::Errorf;
using base::Fail;

// Picks the playbook entries for one task at one stage. Select settles the stage and the task's
// tags first, since a bad one fails the whole call, then fills two separate lists. The checklist
// holds the entries of the requested role, whatever their tags or size. The other list holds
// entries without a role that appliesTo accepts, taken in path order under a byte cap, with what
// is left out counted in the result.
constexpr std::string_view kStagePrefix = "stage:";

std::string_view StripStagePrefix(std::string_view s) {
  if (s.starts_with(kStagePrefix)) s.remove_prefix(kStagePrefix.size());
  return s;
}

}  // namespace

// A tag without a colon is its own dimension: "stage:x" gives "stage", "x" gives "x".
std::string dimensionOf(std::string_view tag) {
  const size_t colon = tag.find(':');
  return std::string(colon == std::string_view::npos ? tag : tag.substr(0, colon));
}

// Takes the stage with or without its prefix: "x" and "stage:x" are both looked up as "stage:x".
// The answer has the prefix stripped again, because appliesTo puts it back before comparing.
base::Result<std::string> canonicalStage(std::string_view stage) {
  const std::string trimmed = base::TrimSpace(stage);
  if (trimmed.empty()) {
    return Fail(Errorf("no stage given: a retrieval is for a stage (%s)",
                       base::JoinStrings(config::AllowedValues("stage"), ", ")));
  }
  auto canonical = config::CanonicalTag(std::string(kStagePrefix) + std::string(StripStagePrefix(trimmed)));
  if (!canonical) return Fail(canonical.error());
  return std::string(StripStagePrefix(*canonical));
}

// A role found only in RejectedRoles passes: Select then returns the matching rejections in
// ChecklistRejected instead of failing.
base::Error checkRole(const Corpus& corpus, std::string_view role) {
  const auto known = [&](const std::vector<std::string>& roles) {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
  };
  if (known(corpus.Roles) || known(corpus.RejectedRoles)) return {};

  std::vector<std::string> declared = corpus.Roles;
  declared.insert(declared.end(), corpus.RejectedRoles.begin(), corpus.RejectedRoles.end());
  std::sort(declared.begin(), declared.end());
  base::Error err =
      declared.empty()
          ? Errorf(
                "no standing checklist for role %q: the corpus at %q declares no %s line in any of its %d scanned "
                "file(s)",
                role, corpus.Root, kRoleMarker, corpus.Scanned)
          : Errorf("no standing checklist for role %q: the corpus declares %s", role,
                   base::JoinStrings(declared, ", "));

  std::vector<std::string> malformed;
  for (const Rejection& r : corpus.Rejections) {
    if (r.MalformedRoleLine) malformed.push_back(r.String());
  }
  if (!malformed.empty()) {
    err = Errorf(
        "%w; and %d file(s) carry a %s line this loader could not read, so one of them may be the checklist "
        "you asked for: %s",
        err, malformed.size(), kRoleMarker, base::JoinStrings(malformed, "; "));
  }
  return err;
}

// Tags of one dimension are alternatives, while different dimensions must all be met. An entry
// tagged lang:a, lang:b and area:c applies to a task with lang:b and area:c, but not to one with
// lang:b alone. An entry with no tags applies everywhere, since all_of over an empty map is true.
bool appliesTo(const Entry& entry, std::string_view stage, const std::set<std::string>& task_tags) {
  std::map<std::string, bool> satisfied;
  for (const std::string& tag : entry.Tags) {
    const std::string dimension = dimensionOf(tag);
    // The lookup inserts false for a new dimension, so one that no tag satisfies stays in the map
    // and fails the final test.
    bool& ok = satisfied[dimension];
    if (ok) continue;
    // Stage tags are compared with the stage argument alone; a stage tag among the task's own tags
    // has no effect here.
    if (dimension == "stage") {
      ok = tag == std::string(kStagePrefix) + std::string(stage);
    } else {
      ok = task_tags.contains(tag);
    }
  }
  return std::all_of(satisfied.begin(), satisfied.end(), [](const auto& kv) { return kv.second; });
}

base::Result<Result> Select(const Corpus& corpus, const std::vector<std::string>& task_tags, std::string_view stage,
                            std::string_view role, int64_t max_bytes) {
  auto canonical_stage = canonicalStage(stage);
  if (!canonical_stage) return Fail(canonical_stage.error());
  if (max_bytes < 0) return Fail(Errorf("max bytes is %d: a negative cap is not a cap", max_bytes));
  if (max_bytes == 0) max_bytes = kDefaultMaxBytes;
  auto tags = config::ValidateTags(task_tags);
  if (!tags) return Fail(Errorf("the task's own tags do not validate: %w", tags.error()));
  // Copied before the move into out.TaskTags below, which takes the strings away.
  const std::set<std::string> tag_set(tags->begin(), tags->end());

  Result out;
  out.TaskTags = std::move(*tags);
  out.Stage = std::move(*canonical_stage);
  out.Role = std::string(role);
  out.Scanned = corpus.Scanned;
  out.Tagged = static_cast<int64_t>(corpus.Entries.size());
  out.MaxBytes = max_bytes;
  out.Rejected = corpus.Rejections;

  if (!role.empty()) {
    if (base::Error err = checkRole(corpus, role)) return Fail(err);
    for (const Entry& e : corpus.Entries) {
      if (e.Role == role) out.Checklist.push_back(e);
    }
    std::sort(out.Checklist.begin(), out.Checklist.end(),
              [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
    for (const Rejection& r : corpus.Rejections) {
      if (r.Role == role) out.ChecklistRejected.push_back(r);
    }
  }

  std::vector<const Entry*> applying;
  for (const Entry& e : corpus.Entries) {
    if (e.Role.empty() && appliesTo(e, out.Stage, tag_set)) applying.push_back(&e);
  }
  std::sort(applying.begin(), applying.end(), [](const Entry* a, const Entry* b) { return a->Path < b->Path; });
  out.Matched = static_cast<int64_t>(applying.size());

  for (const Entry* e : applying) {
    // The first entry goes in even when it exceeds the cap alone. Later ones are tried one by one,
    // so a small entry can follow an omitted one: with a cap of 100 and sizes 60, 50 and 30, the
    // 60 and 30 are included and the 50 is omitted.
    if (out.Entries.empty() || out.IncludedBytes + e->Bytes <= max_bytes) {
      out.Entries.push_back(*e);
      out.IncludedBytes += e->Bytes;
    } else {
      out.Truncated = true;
      ++out.OmittedCount;
      out.OmittedBytes += e->Bytes;
    }
  }
  return out;
}

}  // namespace zk::playbook
