// The playbook: a directory tree of short markdown lessons, each tagged with
// the tasks it applies to, selected for a task's stage and capped by size.
// Everything is read afresh on every call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::base::json {
class ObjectReader;
class ObjectWriter;
}  // namespace zk::base::json

namespace zk::playbook {

inline constexpr std::string_view kTagsMarker = "<!-- zelto-tags:";
inline constexpr std::string_view kRoleMarker = "<!-- zelto-role:";
inline constexpr std::string_view kMarkerClose = "-->";
inline constexpr int kMarkerLines = 10;
inline constexpr int64_t kDefaultMaxBytes = 65536;
inline constexpr std::string_view kLessonExt = ".md";
inline constexpr std::string_view kNoLesson = "none";
inline constexpr std::string_view kSubmittedLessonPath = "(submitted lesson)";

// One loaded lesson.
struct Entry {
  std::string Path;  // relative to the playbook root, "/" separated
  std::string Title;
  std::vector<std::string> Tags;  // canonical
  std::string Role;               // set for a role's standing checklist
  int64_t Bytes = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A file refused while loading.
struct Rejection {
  std::string Path;
  int Line = 0;  // 1-based; 0 when the fault is not on one line
  std::string Reason;
  std::string Role;  // the role read before the fault
  bool MalformedRoleLine = false;

  std::string String() const;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// An error of one file or directory.
class LoadError : public base::ErrorImpl {
 public:
  LoadError(std::string path, int line, base::Error err, bool role_line)
      : Path(std::move(path)), Line(line), Err(std::move(err)), RoleLine(role_line) {}

  std::string Path;
  int Line = 0;
  base::Error Err;
  bool RoleLine = false;

  std::string Error() const;
  std::string Message() const override { return Error(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
};

// The result of loading one root.
struct Corpus {
  std::string Root;          // as passed to Load
  std::string ResolvedRoot;  // symbolic links resolved; relative paths start here
  std::vector<Rejection> Rejections;
  std::vector<Entry> Entries;
  int64_t Scanned = 0;  // ".md" files seen
  std::vector<std::string> Roles;
  std::vector<std::string> RejectedRoles;  // named only by rejected files
};

// The selection for one task and stage.
struct Result {
  std::vector<Entry> Checklist;
  std::vector<Entry> Entries;
  std::vector<std::string> TaskTags;
  std::string Stage;
  std::string Role;
  int64_t Scanned = 0;
  int64_t Tagged = 0;
  int64_t Matched = 0;
  bool Truncated = false;
  int64_t OmittedCount = 0;
  int64_t OmittedBytes = 0;
  int64_t IncludedBytes = 0;
  int64_t MaxBytes = 0;
  std::vector<Rejection> Rejected;
  std::vector<Rejection> ChecklistRejected;
};

// JSON forms for base/json.h (snake case, except "checklistRejected" and
// "malformedRoleLine").
void ReadJSON(base::json::ObjectReader& r, Entry& e);
void WriteJSON(base::json::ObjectWriter& w, const Entry& e);
void ReadJSON(base::json::ObjectReader& r, Rejection& e);
void WriteJSON(base::json::ObjectWriter& w, const Rejection& e);
void ReadJSON(base::json::ObjectReader& r, Result& e);
void WriteJSON(base::json::ObjectWriter& w, const Result& e);

// Loads every lesson under root. Problems of single files become rejections;
// an unusable root or directory fails the load.
base::Result<Corpus> Load(const std::string& root);

// The lessons of a corpus that apply to a task at a stage, capped at
// max_bytes (0: the default cap), plus the role's standing checklist.
base::Result<Result> Select(const Corpus& corpus, const std::vector<std::string>& task_tags, std::string_view stage,
                            std::string_view role, int64_t max_bytes);

// One lesson file as the loader reads it: the entry (Role holds the role
// read before any fault; Bytes stays 0), whether a tags line was read, and
// the file's fault, if any.
struct ParsedFile {
  Entry Lesson;
  bool Tagged = false;
  std::optional<LoadError> Fault;
};
ParsedFile ParseFile(std::string_view text, std::string_view path);

// Parses a lesson a stage recorded; its Bytes stay 0.
base::Result<Entry> ParseLesson(std::string_view text);

// Whether the text says the stage learned nothing ("none", any case).
bool IsNoLesson(std::string_view text);

}  // namespace zk::playbook
