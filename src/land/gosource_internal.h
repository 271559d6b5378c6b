// A reader of Go source files, as far as the automatic-land scan needs one:
// every token of the file (comments, both string kinds, runes, numbers,
// automatic semicolons), its package clause and imports, and balanced
// brackets through the declarations that follow. What it cannot fully read
// is an error, never a partial answer, so a file that hides its imports
// from the reader is refused rather than passed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::land {

struct goComment {
  std::string Text;  // "//..." or "/*...*/", carriage returns removed
  int64_t Line = 0;  // where it starts, from 1
};

struct goImport {
  std::string Path;  // unquoted
  int64_t Line = 0;  // where the import spec starts
};

struct goSourceFile {
  std::string Package;
  std::vector<goComment> Comments;  // in source order
  std::vector<goImport> Imports;    // in source order
};

// Errors read "<filename>:<line>:<column>: <what>".
base::Result<goSourceFile> parseGoSource(std::string_view filename, std::string_view src);

}  // namespace zk::land
