/*
 * Builds the program's version text from a fixed semantic version and two texts set by the
 * preprocessor, and reads build numbers back out of such texts. An empty stamp is replaced by a
 * fallback before it is used, so the joined text keeps its shape. The same parsing serves for
 * comparing versions received from elsewhere. The version request is handled by ending the
 * process, so code after that call runs only for other arguments.
 */
#include "version/version.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/text.h"

#ifndef ZK_BUILD_TEXT
#define ZK_BUILD_TEXT ""
#endif
#ifndef ZK_COMMIT_TEXT
#define ZK_COMMIT_TEXT ""
#endif

namespace zk::version {

namespace {

// An unstamped build still prints a version text; its build number reads as 0.
constexpr std::string_view kUnstampedBuild = "0";
constexpr std::string_view kUnstampedCommit = "unknown";

}  // namespace

std::string_view BuildText() {
  static constexpr std::string_view stamped = ZK_BUILD_TEXT;
  return stamped.empty() ? kUnstampedBuild : stamped;
}

std::string_view CommitText() {
  static constexpr std::string_view stamped = ZK_COMMIT_TEXT;
  return stamped.empty() ? kUnstampedCommit : stamped;
}

// With both stamps empty this gives "0.1.0+0.unknown".
std::string Text() {
  std::string out(kSemver);
  out += '+';
  out += BuildText();
  out += '.';
  out += CommitText();
  return out;
}

int64_t Build() { return base::Atoi(BuildText()).value_or(0); }

void MaybePrint(std::span<const std::string_view> args) {
  if (args.empty()) return;
  std::string_view a = args.front();
  if (a == "version" || a == "-version" || a == "--version") {
    std::string line = Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
}

void MaybePrint(int argc, char** argv) {
  std::vector<std::string_view> args;
  // Starts at 1 to skip the program name, since the span overload looks at the first element
  // alone.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  MaybePrint(std::span<const std::string_view>(args));
}

int64_t ParseBuildNum(std::string_view s) {
  auto plus = s.find('+');
  if (plus == std::string_view::npos) return 0;
  std::string_view rest = s.substr(plus + 1);
  // The search begins after the plus, so the dots of "0.1.0" do not count: "0.1.0+3550.abc123"
  // leaves "3550.abc123" and then "3550".
  auto dot = rest.find('.');
  if (dot != std::string_view::npos) rest = rest.substr(0, dot);
  return base::Atoi(base::TrimSpace(rest)).value_or(0);
}

std::pair<int64_t, bool> BuildOf(std::string_view s) {
  int64_t n = ParseBuildNum(s);
  if (n <= 0) return {0, false};
  return {n, true};
}

}  // namespace zk::version
