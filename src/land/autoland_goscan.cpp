// The scan of a change's Go sources for what moves code out of a path
// rule's sight: a linkname directive, the unsafe package, cgo.
#include "base/format.h"
#include "base/text.h"
#include "land/autoland_internal.h"
#include "land/gosource_internal.h"

namespace zk::land {

// The status of a file is not looked at, so deleted files stay in the list and are sorted out when
// they are read.
std::vector<std::string> autoLandGoFiles(const std::vector<config::ChangedFile>& files) {
  std::vector<std::string> out;
  for (const config::ChangedFile& f : files) {
    std::string path = base::TrimSpace(f.Path);
    if (path.ends_with(".go")) out.push_back(std::move(path));
  }
  return out;
}

// At most one field of the result is set. Neither set means every path was either examined without
// a hit or is gone at the commit.
autoLandScanResult autoLandScanSourceForDirectives(const base::Context& ctx, const zk::forge::Config& cfg,
                                                   std::string_view commit, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto text = zk::forge::FileAtRef(ctx, cfg, path, commit);
    if (!text) {
      // The change deletes it: nothing of it is left to land.
      if (base::Is(text.error(), zk::forge::ErrNoSuchFile())) continue;
      return {std::nullopt, autoLandUnmeasured{path, "could not be read", text.error()}};
    }
    // An empty text cannot be told to hold no directive, so it counts as unmeasured; it carries no
    // error because the read itself succeeded.
    if (text->empty()) return {std::nullopt, autoLandUnmeasured{path, "is not available", base::Error()}};
    auto hit = autoLandSourceDeclaresDirective(path, *text);
    if (!hit) return {std::nullopt, autoLandUnmeasured{path, "could not be parsed as Go", hit.error()}};
    if (*hit) return {std::move(*hit), std::nullopt};
  }
  return {};
}

// Comments are searched before imports, so a file with both is reported for its directive.
base::Result<std::optional<autoLandDirectiveHit>> autoLandSourceDeclaresDirective(std::string_view path,
                                                                                  std::string_view source) {
  auto file = parseGoSource(path, source);
  if (!file) return base::Fail(file.error());
  for (const goComment& c : file->Comments) {
    // Works on parsed comments, so the same words inside a string literal do not match, and
    // indentation before the comment does not hide it.
    if (c.Text.starts_with("//go:linkname")) {
      return std::optional<autoLandDirectiveHit>(
          autoLandDirectiveHit{std::string(path), "a //go:linkname directive", autoLandSourceLine(source, c.Line)});
    }
  }
  for (const goImport& imp : file->Imports) {
    if (imp.Path == "unsafe") {
      return std::optional<autoLandDirectiveHit>(autoLandDirectiveHit{
          std::string(path), "an import of the unsafe package", autoLandSourceLine(source, imp.Line)});
    }
    if (imp.Path == "C") {
      return std::optional<autoLandDirectiveHit>(
          autoLandDirectiveHit{std::string(path), "a cgo import of \"C\", whose C code the source scan cannot read",
                               autoLandSourceLine(source, imp.Line)});
    }
  }
  return std::optional<autoLandDirectiveHit>();
}

// For "a\n b\n" and n = 2 the loop runs once and sets start to 2; the next newline is at 4, and
// the piece between trims to "b".
std::string autoLandSourceLine(std::string_view text, int64_t n) {
  if (n < 1) return "";
  std::size_t start = 0;
  for (int64_t line = 1; line < n; ++line) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return "";
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  // The last line may lack a newline and then runs to the end of the text.
  if (end == std::string_view::npos) end = text.size();
  return base::TrimSpace(text.substr(start, end - start));
}

}  // namespace zk::land
