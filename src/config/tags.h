// The tag vocabulary: which "dimension:value" tags tasks, slices and lessons
// may carry. Built-in defaults are overridden dimension by dimension by a
// tags.json file; the process keeps one active vocabulary.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::config {

using TagDimension = std::string;

// The six dimensions, in the order used everywhere.
const std::vector<TagDimension>& TagDimensions();

// One vocabulary; never changed once built, so it is shared as
// std::shared_ptr<const Vocabulary>.
class Vocabulary {
 public:
  // values must hold the allowed values of each dimension (missing
  // dimensions count as empty).
  Vocabulary(std::map<TagDimension, std::vector<std::string>> values, std::string path, std::string source);

  // The built-in defaults.
  static std::shared_ptr<const Vocabulary> BuiltIn();

  // The canonical "dimension:value" form of a tag.
  base::Result<std::string> CanonicalTag(std::string_view tag) const;
  // The sorted distinct canonical tags; one error listing every invalid tag.
  base::Result<std::vector<std::string>> ValidateTags(const std::vector<std::string>& tags) const;
  // A copy of the values of one dimension; empty when it is not a dimension.
  std::vector<std::string> AllowedValues(std::string_view dimension) const;

  // The file it was loaded from; empty for the built-in defaults.
  const std::string& Path() const { return path_; }
  // Where it came from, for messages.
  const std::string& Source() const { return source_; }

 private:
  const std::vector<std::string>* valuesOf(std::string_view dimension) const;

  std::map<TagDimension, std::vector<std::string>> values_;
  std::map<std::string, std::vector<TagDimension>, std::less<>> owners_;
  std::string path_;
  std::string source_;
};

// A tag refused because a dimension it could belong to has no values at all.
class UnconfiguredDimensionError : public base::ErrorImpl {
 public:
  std::string Dimension;                // set for a "dimension:value" tag
  std::vector<std::string> Candidates;  // for a bare value: the empty dimensions
  std::string Value;
  std::string Source;

  std::string Error() const;
  std::string Message() const override { return Error(); }
};

// What a load put in force.
struct LoadReport {
  std::string Path;
  bool FromFile = false;
  std::vector<TagDimension> SetDimensions;
  int64_t Slots = 0;
  int64_t ProjectValues = 0;

  std::string String() const;
  std::string StartupLine() const;
};

struct LoadedVocabulary {
  std::shared_ptr<const config::Vocabulary> Vocabulary;
  LoadReport Report;
};

// Reads one tags.json strictly; every problem is reported at once.
base::Result<LoadedVocabulary> LoadVocabularyFile(const std::string& path);

struct VocabularyFileChoice {
  std::string Path;    // empty: nothing to load
  bool Named = false;  // named by the flag or the environment
  std::string Source;  // where the choice came from
};

// The flag value wins, then ZELTO_TAGS_FILE, then tags.json beside the database.
VocabularyFileChoice ResolveVocabularyFile(const std::string& flag_value, const std::string& database_path);

// The vocabulary the coordinator puts in force.
base::Result<LoadedVocabulary> LoadVocabulary(const std::string& flag_value, const std::string& database_path);

// The process-wide active vocabulary (the built-in defaults at start).
void SetActiveVocabulary(std::shared_ptr<const Vocabulary> vocabulary);
std::shared_ptr<const Vocabulary> ActiveVocabulary();

// The same operations on the active vocabulary.
base::Result<std::string> CanonicalTag(std::string_view tag);
base::Result<std::vector<std::string>> ValidateTags(const std::vector<std::string>& tags);
std::vector<std::string> AllowedValues(std::string_view dimension);

}  // namespace zk::config
