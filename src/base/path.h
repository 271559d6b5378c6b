// Slash-separated path helpers that work on the text only (no file system),
// with the same results as the usual lexical rules: Clean collapses repeated
// "/", drops "." segments, resolves ".." against the segment before it (a
// leading ".." of a relative path stays, "/.." is "/"), drops a trailing "/"
// and turns an empty result into ".".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zk::base {

std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// The last element after trailing slashes are removed; "." for "", "/" for
// a path of only slashes.
std::string BasePath(std::string_view path);
// Everything but the last element, cleaned.
std::string DirPath(std::string_view path);
// The suffix from the final "." of the last element, or "".
std::string ExtPath(std::string_view path);

// path relative to base, both cleaned; an error when one is absolute and
// the other is not, or when base climbs ("..") where path cannot follow.
Result<std::string> RelPath(std::string_view base, std::string_view path);
// Whether path lies inside root, both cleaned and compared lexically: root
// itself is inside, and so is "..data" below it.
bool Within(std::string_view root, std::string_view path);

// "syntax error in pattern".
const Error& ErrBadPattern();

// Shell-style match of name against pattern: '*' is any run of non-'/'
// characters, '?' one non-'/' character, "[...]" a class with ranges
// ("a-z") and '^' negation, '\\' escapes the next character. A malformed
// pattern fails with ErrBadPattern, also when the mismatch is found before
// the malformed part.
Result<bool> MatchPath(std::string_view pattern, std::string_view name);

}  // namespace zk::base
