// Which keys of a git configuration a sanitised copy keeps: an allow-list
// read off git's own documentation of its keys.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "base/text.h"
#include "contain/credentials_internal.h"

namespace zk::contain {

namespace {

// What a copy keeps: the keys known to hold no secret and to start no
// program, by section and name as git lists them (lower-case; "*" any
// name). Everything else, whatever a later git adds included, is left out.
enum class subsectionRule { none, required, listed };
struct keptEntry {
  std::string_view section, name;
  subsectionRule subsection = subsectionRule::none;
  std::string_view listed = "";  // the subsections taken, blank-separated
};
constexpr keptEntry kKeptKeys[] = {
    // How git stores, checks out and compares files: numbers, booleans,
    // modes and patterns. Out: what names a program (askPass, editor,
    // pager, sshCommand, gitProxy, fsmonitor, alternateRefsCommand), the
    // hooks (hooksPath) and where a repository's tree is (worktree, bare).
    {"core", "abbrev"},
    {"core", "attributesfile"},
    {"core", "autocrlf"},
    {"core", "bigfilethreshold"},
    {"core", "checkroundtripencoding"},
    {"core", "checkstat"},
    {"core", "commentchar"},
    {"core", "commitgraph"},
    {"core", "compression"},
    {"core", "createobject"},
    {"core", "deltabasecachelimit"},
    {"core", "eol"},
    {"core", "excludesfile"},
    {"core", "filemode"},
    {"core", "filesreflocktimeout"},
    {"core", "fsync"},
    {"core", "fsyncmethod"},
    {"core", "fsyncobjectfiles"},
    {"core", "ignorecase"},
    {"core", "ignorestat"},
    {"core", "logallrefupdates"},
    {"core", "loosecompression"},
    {"core", "multipackindex"},
    {"core", "notesref"},
    {"core", "packedgitlimit"},
    {"core", "packedgitwindowsize"},
    {"core", "packedrefstimeout"},
    {"core", "precomposeunicode"},
    {"core", "prefersymlinkrefs"},
    {"core", "preloadindex"},
    {"core", "protecthfs"},
    {"core", "protectntfs"},
    {"core", "quotepath"},
    {"core", "safecrlf"},
    {"core", "sharedrepository"},
    {"core", "sparsecheckout"},
    {"core", "sparsecheckoutcone"},
    {"core", "splitindex"},
    {"core", "symlinks"},
    {"core", "trustctime"},
    {"core", "untrackedcache"},
    {"core", "usereplacerefs"},
    {"core", "warnambiguousrefs"},
    {"core", "whitespace"},
    // Who commits. Out: signingKey, which names a key.
    {"user", "name"},
    {"user", "email"},
    {"user", "useconfigonly"},
    // The first branch's name. Out: templateDir, whose hooks a new
    // repository would run.
    {"init", "defaultbranch"},
    // Which repositories git trusts, read only from a file of the system's
    // or the user's own.
    {"safe", "directory"},
    {"safe", "barerepository"},
    // Colours, and whether to use them, for what git colours.
    {"color", "advice"},
    {"color", "branch"},
    {"color", "diff"},
    {"color", "grep"},
    {"color", "interactive"},
    {"color", "pager"},
    {"color", "push"},
    {"color", "remote"},
    {"color", "showbranch"},
    {"color", "status"},
    {"color", "transport"},
    {"color", "ui"},
    {"color", "*", subsectionRule::listed,
     "advice blame branch decorate diff grep interactive push remote status transport"},
    // How diffs are made and shown, and a driver by its name with its
    // patterns. Out: the external diff, the tools, a driver's command and
    // textconv, all programs.
    {"diff", "algorithm"},
    {"diff", "autorefreshindex"},
    {"diff", "colormoved"},
    {"diff", "colormovedws"},
    {"diff", "context"},
    {"diff", "dirstat"},
    {"diff", "ignoresubmodules"},
    {"diff", "indentheuristic"},
    {"diff", "interhunkcontext"},
    {"diff", "mnemonicprefix"},
    {"diff", "noprefix"},
    {"diff", "orderfile"},
    {"diff", "relative"},
    {"diff", "renamelimit"},
    {"diff", "renames"},
    {"diff", "statgraphwidth"},
    {"diff", "submodule"},
    {"diff", "suppressblankempty"},
    {"diff", "wordregex"},
    {"diff", "wserrorhighlight"},
    {"diff", "binary", subsectionRule::required},
    {"diff", "cachetextconv", subsectionRule::required},
    {"diff", "wordregex", subsectionRule::required},
    {"diff", "xfuncname", subsectionRule::required},
    // How merges are made and shown, and a driver by its name. Out: a
    // driver's command, the tools, and verifySignatures, which runs gpg.
    {"merge", "autostash"},
    {"merge", "branchdesc"},
    {"merge", "conflictstyle"},
    {"merge", "defaulttoupstream"},
    {"merge", "directoryrenames"},
    {"merge", "ff"},
    {"merge", "log"},
    {"merge", "renamelimit"},
    {"merge", "renames"},
    {"merge", "renormalize"},
    {"merge", "stat"},
    {"merge", "suppressdest"},
    {"merge", "verbosity"},
    {"merge", "name", subsectionRule::required},
    {"merge", "recursive", subsectionRule::required},
    // An include names a file that is judged, and copied, on its own.
    {"include", "path"},
    {"includeif", "path", subsectionRule::required},
};

}  // namespace

keyParts splitKey(std::string_view key) {
  keyParts p;
  const size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) {
    p.section = std::string(key);
    return p;
  }
  p.section = std::string(key.substr(0, first));
  p.name = std::string(key.substr(last + 1));
  if (last > first) {
    p.subsection = std::string(key.substr(first + 1, last - first - 1));
    p.hasSubsection = true;
  }
  return p;
}

bool keptKey(const keyParts& p) {
  return std::any_of(std::begin(kKeptKeys), std::end(kKeptKeys), [&](const keptEntry& k) {
    if (p.section != k.section || (k.name != "*" && p.name != k.name) || p.name.empty()) return false;
    switch (k.subsection) {
      case subsectionRule::none:
        return !p.hasSubsection;
      case subsectionRule::required:
        return p.hasSubsection;
      case subsectionRule::listed: {
        const auto words = base::Fields(k.listed);
        return p.hasSubsection && std::find(words.begin(), words.end(), p.subsection) != words.end();
      }
    }
    return false;
  });
}

bool keptKey(std::string_view key) { return keptKey(splitKey(key)); }

}  // namespace zk::contain
