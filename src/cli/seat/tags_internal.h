#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/tags.h"

namespace zk::cli {

// Where this seat's tags.json comes from.
struct vocabularySource {
  std::string Path;  // empty: none named or found
  bool Named = false;
  std::string Description;
};
vocabularySource cliVocabularySource();

// Loads the seat's vocabulary on the first call of the process and makes
// it the active one; every call answers that first outcome.
struct cliVocabularyOutcome {
  config::LoadReport Report;
  base::Error Err;
};
cliVocabularyOutcome installCLIVocabulary();
// Forgets the outcome and puts the built-in vocabulary back, so that a
// test can load again.
void resetCLIVocabularyForTest();

// Written tags in canonical form, sorted and distinct. A tag of a dimension
// this seat has no values for is kept unchecked, with a warning on err.
base::Result<std::vector<std::string>> validateWrittenTags(const std::vector<std::string>& tags, std::ostream& err);
// A new task's tags: the written ones (comma-separated), those its
// references imply, and its project: and pipeline: tags when the vocabulary
// has them.
base::Result<std::vector<std::string>> resolveTaskTags(const std::string& tags_text, const std::string& project,
                                                       const std::string& pipeline,
                                                       const std::vector<std::string>& refs, std::ostream& err);
// The cleaned paths among the references (URLs and "kind:" references left out).
std::vector<std::string> pathsFromRefs(const std::vector<std::string>& refs);
// A pattern of the area and risk tables against a path.
bool matchPathPattern(std::string_view pattern, std::string_view path);

struct pathPatternRow {
  std::string_view Pattern;
  std::string_view Value;
};
// The ordered tables: the first matching area row wins; every matching
// risk row counts.
const std::vector<pathPatternRow>& areaRows();
const std::vector<pathPatternRow>& riskRows();

}  // namespace zk::cli
