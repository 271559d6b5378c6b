// The landable-paths census as compiled in, and the digest committed with
// it: an edit to the census that does not also change this digest makes
// every code-light verdict refuse.
#include <cstddef>
#include <string_view>

#include "config/autoland_internal.h"

namespace zk::config {

// Generated at build time from testdata/landable_paths.txt.
extern const char kLandablePathsText[];
extern const std::size_t kLandablePathsTextSize;

namespace {
constexpr char kLandablePathsSha256[] = "b671b52f1dbadde9dcf8a442f5fe5ab9482be73ba54f6a0d75d2cbd2b575b8e4";
}  // namespace

landableCensus builtinLandableCensus() {
  return {std::string_view(kLandablePathsText, kLandablePathsTextSize), kLandablePathsSha256};
}

}  // namespace zk::config
