// Build identity shared by every program: a package of its own so that the
// worker programs report and compare builds without linking the coordinator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zk::version {

inline constexpr std::string_view kSemver = "0.1.0";

// The build and commit texts stamped at build time.
std::string_view BuildText();
std::string_view CommitText();

// "0.1.0+<build>.<commit>".
std::string Text();

// The running program's build number: BuildText() read as an integer, 0
// (unknown) when it does not read as one.
int64_t Build();

// When args (without the program name) start with exactly "version",
// "-version" or "--version", prints Text() and a newline on stdout and exits 0.
void MaybePrint(std::span<const std::string_view> args);
void MaybePrint(int argc, char** argv);

// The integer after the first "+" up to the next "." (trimmed), 0 if none.
int64_t ParseBuildNum(std::string_view s);
// ParseBuildNum's number, found only when positive.
std::pair<int64_t, bool> BuildOf(std::string_view s);

}  // namespace zk::version
