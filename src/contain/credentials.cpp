// Finding the credentials a checkout's git configuration gives the runner's
// git, and the sanitised copies a command sees in their place.
#include "contain/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "contain/contain_internal.h"
#include "contain/credentials_internal.h"

namespace zk::contain {

namespace {

// Configuration files read for one checkout: git stops an include chain at
// ten deep, and a seat's configuration is a handful of files.
constexpr size_t kMaxConfigFiles = 64;
// A configuration is a few KiB; what is bigger is kept from commands unread.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// The keys (section, name) that hold a secret or name what holds one,
// whatever their subsection: what a command sees of them is nothing.
struct credentialKey {
  std::string_view section, name, kind;
  bool file;  // the value is the path of a file with the secret
};
constexpr credentialKey kCredentialKeys[] = {
    {"http", "extraheader", "an extra header", false},
    {"http", "cookiefile", "a cookie file", true},
    {"http", "sslkey", "a client key", true},
    {"http", "sslcert", "a client certificate", true},
    {"http", "proxysslkey", "a proxy client key", true},
    {"http", "proxysslcert", "a proxy client certificate", true},
    {"core", "askpass", "a password program", false},
    {"sendemail", "smtppass", "a mail password", false},
    {"imap", "pass", "a mail password", false},
};

const credentialKey* findKey(const keyParts& p) {
  for (const auto& k : kCredentialKeys) {
    if (p.section == k.section && p.name == k.name) return &k;
  }
  return nullptr;
}

std::string expandHome(const std::string& path, const std::string& home) {
  if (path.starts_with("~/") && !home.empty()) return home + path.substr(1);
  return path;
}

std::string realOr(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return base::CleanPath(path);
}

// What every sandbox covers with a place of its own: the home and /tmp.
bool coveredAnyway(const std::string& path, const std::string& home) {
  if (home.starts_with("/") && base::CleanPath(home) != "/" &&
      (base::Within(base::CleanPath(home), path) || base::Within(realOr(home), path))) {
    return true;
  }
  return base::Within("/tmp", path);
}

// git in dir with the seat's home and nothing else of the runner's
// environment, its output captured.
base::Result<base::RunResult> runGit(const base::Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (Error over = ctx.Err()) return base::Fail(over);
  base::RunOptions o;
  o.Argv = {"git"};
  o.Argv.insert(o.Argv.end(), args.begin(), args.end());
  o.InheritEnv = false;
  o.Env = gitListingEnv(env);
  o.Dir = dir;
  o.Stop = ctx.stop_token();
  return base::RunProgram(o);
}

// `git config` in dir as runGit runs it: standard output.
Result<std::string> runGitConfig(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  std::vector<std::string> argv{"config"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runGit(ctx, dir, argv, env);
  if (!r) return base::Fail(r.error());
  // Exit 1 with nothing printed: no such entry.
  if (!r->Signaled && r->ExitCode == 1 && r->Stdout.empty()) return std::string();
  if (!r->Ok()) {
    return base::Fail(base::Errorf("git config %s in %s: %v: %s", base::JoinStrings(args, " "), dir, r->Err(),
                                   base::TrimSpace(r->Stderr)));
  }
  return r->Stdout;
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// The files an include entry of the configuration file at path names,
// whatever its condition: a relative one against the folder it was named
// from and, for a file reached through a link, against the link's target's
// too.
std::vector<std::string> includeTargets(const configEntry& e, const std::string& path, const std::string& home) {
  const keyParts p = splitKey(e.key);
  if (p.name != "path" || (p.section != "include" && p.section != "includeif") || !e.value || e.value->empty()) {
    return {};
  }
  const std::string target = expandHome(*e.value, home);
  if (target.starts_with("/")) return {target};
  std::vector<std::string> targets = {base::DirPath(path) + "/" + target};
  addOnce(targets, base::DirPath(realOr(path)) + "/" + target);
  return targets;
}

}  // namespace

std::vector<std::string> gitListingEnv(const std::vector<std::string>& env) {
  // Whatever else the runner was started with (GIT_CONFIG_NOSYSTEM,
  // GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL, GIT_CONFIG_COUNT and its pairs,
  // GIT_CONFIG_PARAMETERS, GIT_DIR) would list another configuration than
  // the one a command's git reads.
  std::vector<std::string> out = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    if (std::string v = envValue(env, name); !v.empty()) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

std::vector<configEntry> parseConfigList(std::string_view z, bool with_origin) {
  std::vector<configEntry> out;
  std::vector<std::string_view> fields;
  for (size_t at = 0; at < z.size();) {
    const size_t nul = z.find('\0', at);
    fields.push_back(z.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    configEntry e;
    if (with_origin) {
      if (i + 1 >= fields.size()) break;
      e.origin = std::string(fields[i++]);
    }
    const std::string_view record = fields[i];
    const size_t nl = record.find('\n');
    e.key = std::string(record.substr(0, nl));
    if (nl != std::string_view::npos) e.value = std::string(record.substr(nl + 1));
    out.push_back(std::move(e));
  }
  return out;
}

std::string withoutUserinfo(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const size_t host = scheme + 3;
    // Where git's own URL parser ends the authority: a password may hold
    // quotes, blanks and anything else but these.
    size_t end = text.find_first_of("/?#", host);
    if (end == std::string_view::npos) end = text.size();
    const size_t userinfo = text.substr(host, end - host).rfind('@');
    out.append(text.substr(at, host - at));
    at = userinfo == std::string_view::npos ? host : host + userinfo + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string credentialKind(const configEntry& e) {
  const keyParts p = splitKey(e.key);
  if (p.section == "credential") return "a credential helper setting";
  if (const credentialKey* k = findKey(p)) return std::string(k->kind);
  if (withoutUserinfo(p.subsection) != p.subsection || (e.value && withoutUserinfo(*e.value) != *e.value)) {
    return "userinfo in a URL";
  }
  // git takes a proxy's user and password without a scheme too.
  if (p.name == "proxy" && (p.section == "http" || p.section == "remote") && e.value &&
      e.value->find('@') != std::string::npos) {
    return "a proxy's password";
  }
  if (!keptKey(p)) return std::string(kUnlistedKind);
  return "";
}

std::string sanitizedConfig(const std::vector<configEntry>& entries, size_t* left_out) {
  std::string out, header;
  size_t left = 0;
  for (const auto& e : entries) {
    keyParts p = splitKey(e.key);
    p.subsection = withoutUserinfo(p.subsection);
    if (!keptKey(p) || p.subsection.find('\n') != std::string::npos) {
      ++left;
      continue;
    }
    std::string want = "[" + p.section;
    if (p.hasSubsection) {
      want += " \"";
      for (char c : p.subsection) {
        if (c == '\\' || c == '"') want.push_back('\\');
        want.push_back(c);
      }
      want += "\"";
    }
    want += "]\n";
    if (want != header) {
      out += want;
      header = want;
    }
    out += "\t" + p.name;
    if (e.value) out += " = " + GitQuote(withoutUserinfo(*e.value));
    out += "\n";
  }
  if (left_out != nullptr) *left_out = left;
  return out;
}

std::optional<std::vector<std::string>> helperFiles(std::string_view helper, const std::string& home,
                                                    const std::string& xdg_config) {
  const std::string trimmed = base::TrimSpace(helper);
  // An empty helper clears the list before it: it reads nothing.
  if (trimmed.empty()) return std::vector<std::string>{};
  if (trimmed.starts_with("!")) return std::nullopt;
  const std::vector<std::string_view> words = base::Fields(trimmed);
  const std::string program = base::BasePath(std::string(words.front()));
  auto option = [&](std::string_view name) -> std::string {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] == name && i + 1 < words.size()) return std::string(words[i + 1]);
      if (words[i].starts_with(std::string(name) + "=")) return std::string(words[i].substr(name.size() + 1));
    }
    return "";
  };
  if (program == "store" || program == "git-credential-store") {
    if (std::string file = option("--file"); !file.empty()) return std::vector<std::string>{expandHome(file, home)};
    const std::string config = xdg_config.empty() ? home + "/.config" : xdg_config;
    return std::vector<std::string>{home + "/.git-credentials", config + "/git/credentials"};
  }
  if (program == "cache" || program == "git-credential-cache") {
    if (std::string socket = option("--socket"); !socket.empty()) {
      return std::vector<std::string>{expandHome(socket, home)};
    }
    return std::vector<std::string>{home + "/.cache/git/credential/socket", home + "/.git-credential-cache/socket"};
  }
  return std::nullopt;
}

Result<CredentialCover> CoverCredentials(const base::Context& ctx, const std::string& checkout,
                                         const std::string& copies_dir, const std::vector<std::string>& env) {
  auto listed = runGitConfig(ctx, checkout, {"--show-origin", "--includes", "-z", "--list"}, env);
  if (!listed) return base::Fail(base::Errorf("read the git configuration of %s: %w", checkout, listed.error()));
  const std::string home = envValue(env, "HOME"), xdg = envValue(env, "XDG_CONFIG_HOME");

  // Every file the listing came from, and every file any of them includes
  // whatever its condition: a command's git, in another worktree on another
  // branch, may meet an include the runner's own did not.
  std::vector<std::string> scanned;
  for (const auto& e : parseConfigList(*listed, true)) {
    // Only files: what the runner's own environment or command line sets
    // never reaches a command.
    if (!e.origin.starts_with("file:")) continue;
    std::string path = e.origin.substr(5);
    if (!path.starts_with("/")) path = checkout + "/" + path;
    addOnce(scanned, realOr(path));
  }
  // By name too: the system's file a command's git reads whatever the
  // listing was told, and the files the runner's environment gives its own
  // git in place of the system's and the global one.
  for (const std::string& named :
       {std::string(kSystemGitConfig), envValue(env, "GIT_CONFIG_SYSTEM"), envValue(env, "GIT_CONFIG_GLOBAL")}) {
    struct stat st;
    if (named.starts_with("/") && ::stat(named.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      addOnce(scanned, realOr(named));
    }
  }
  CredentialCover cover;
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::vector<configEntry>>> configs;
  for (size_t i = 0; i < scanned.size() && i < kMaxConfigFiles; ++i) {
    const std::string path = scanned[i];
    auto own = runGitConfig(ctx, "/", {"--file", path, "-z", "--list"}, env);
    if (!own) return base::Fail(own.error());
    std::vector<configEntry> entries = parseConfigList(*own, false);
    bool holds = false;
    for (const auto& e : entries) {
      for (const auto& target : includeTargets(e, path, home)) {
        if (::access(target.c_str(), F_OK) == 0) addOnce(scanned, realOr(target));
      }
      for (const auto& f : namedSecretFiles(e, home, xdg)) addOnce(files, f);
      const std::string kind = credentialKind(e);
      if (kind.empty()) continue;
      holds = true;
      if (kind != kUnlistedKind)
        cover.Found.push_back(base::Sprintf("%s (%s, in %s)", withoutUserinfo(e.key), kind, path));
    }
    if (holds) configs.emplace_back(path, std::move(entries));
  }

  if (!copies_dir.empty() && !configs.empty()) {
    if (auto made = base::MkdirAll(copies_dir, 0700); !made) return base::Fail(made.error());
  }
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& [path, entries] = configs[i];
    if (coveredAnyway(path, home)) continue;
    if (copies_dir.empty()) {
      cover.Copies.push_back(Bind{path, path, false});
      continue;
    }
    const std::string copy = base::Sprintf("%s/%d-%s", copies_dir, i, base::BasePath(path));
    // Read by the command, whichever user it runs as.
    if (auto w = base::WriteFileMode(copy, sanitizedConfig(entries), 0644); !w) return base::Fail(w.error());
    cover.Copies.push_back(Bind{copy, path, false});
  }
  for (const auto& f : files) {
    const std::string path = realOr(f);
    struct stat st;
    if (coveredAnyway(path, home) || ::lstat(path.c_str(), &st) != 0) continue;
    addOnce(cover.Files, path);
  }
  return cover;
}

Result<> coverSeat(const base::Context& ctx, const std::vector<std::string>& checkouts,
                   const std::vector<std::string>& env, View& view) {
  std::vector<std::string> dirs;
  for (const auto& c : checkouts) {
    if (c.starts_with("/")) dirs.push_back(c);
  }
  // Outside any checkout git reads the system's and the global one.
  dirs.emplace_back("/");
  auto folder = base::MakeTempDir(base::TempDirectory(), "zelto-copies-");
  if (!folder) return base::Fail(base::Errorf("a folder for the sanitised git configurations: %w", folder.error()));
  auto held = std::shared_ptr<const std::string>(new std::string(*folder), [](const std::string* dir) {
    base::RemoveTree(*dir);
    delete dir;
  });
  for (size_t i = 0; i < dirs.size(); ++i) {
    // A checkout git cannot read now is no configuration a command reads.
    auto cover = CoverCredentials(ctx, dirs[i], base::Sprintf("%s/%d", *folder, i), env);
    if (!cover) continue;
    for (const auto& c : cover->Copies) {
      const bool have =
          std::any_of(view.Copies.begin(), view.Copies.end(), [&](const Bind& b) { return b.Dest == c.Dest; });
      if (!have) view.Copies.push_back(c);
    }
    for (const auto& f : cover->Files) {
      if (addMask(view.Masks, {.Path = f,
                               .Why = "a key or credential file the seat's git configuration names",
                               .Folder = false,
                               .InsideShown = false})) {
        ++view.Counts.Secrets;
      }
    }
  }
  if (!view.Copies.empty()) view.CopiesHeld = std::move(held);
  return {};
}

namespace {

// The entries of a configuration's text as git reads them, includes
// unfollowed; nullopt when git cannot read it. Every launch asks again for
// the same few files, so what git said of a text is kept, for texts of an
// ordinary size: the runner holds at most kMaxConfigFiles of them.
std::optional<std::vector<configEntry>> entriesOfText(const std::string& text) {
  constexpr size_t kMaxKeptBytes = size_t{64} << 10;
  static std::mutex mu;
  static std::map<std::string, std::optional<std::vector<configEntry>>> seen;
  const bool kept = text.size() <= kMaxKeptBytes;
  if (kept) {
    std::lock_guard lock(mu);
    if (auto it = seen.find(text); it != seen.end()) return it->second;
  }
  base::RunOptions o;
  o.Argv = {"git", "config", "--file", "-", "--no-includes", "-z", "--list"};
  o.InheritEnv = false;
  o.Env = gitListingEnv({});
  o.Dir = "/";
  o.StdinText = text;
  auto r = base::RunProgram(o);
  // A git that did not run said nothing of the text: asked again next time.
  if (!r) return std::nullopt;
  std::optional<std::vector<configEntry>> entries;
  if (r->Ok()) entries = parseConfigList(r->Stdout, false);
  if (!kept) return entries;
  std::lock_guard lock(mu);
  if (seen.size() >= kMaxConfigFiles) seen.clear();
  seen.emplace(text, entries);
  return entries;
}

// A copy made for one launch and gone with it: written new, never synced,
// with exactly mode whatever the umask.
Result<> writeCopy(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::MakePathError("create", path, errno));
  const base::ScopeGuard closing([fd] { ::close(fd); });
  if (::fchmod(fd, mode) != 0) return base::Fail(base::MakePathError("chmod", path, errno));
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::MakePathError("write", path, n < 0 ? errno : EIO));
    at += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<systemCopies> systemConfigCopies(const std::string& system, const View& view,
                                        const std::vector<std::string>& given, const std::vector<std::string>& hidden) {
  const std::string home = envValue(view.Env, "HOME");
  auto shown = [&](const std::string& path) {
    auto within_any = [&](const std::vector<std::string>& roots) {
      return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
        return r.starts_with("/") && base::Within(base::CleanPath(r), path);
      });
    };
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && InView(view, path) && !coveredAnyway(path, home) &&
           !within_any(given) && !within_any(hidden);
  };
  systemCopies out;
  // Each file by its real path, where its copy is bound, and by the name
  // git meets it under, which a relative include is read against.
  std::vector<std::string> files = {realOr(system)}, names = {system};
  if (!shown(files.front())) return out;
  auto folder = base::MakeTempDir(base::TempDirectory(), "zelto-gitconfig-");
  if (!folder) return base::Fail(folder.error());
  out.held = std::shared_ptr<const std::string>(new std::string(*folder), [](const std::string* dir) {
    base::RemoveTree(*dir);
    delete dir;
  });
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string text = readAtMost(files[i], kMaxConfigBytes + 1);
    std::optional<std::vector<configEntry>> entries;
    if (text.size() <= kMaxConfigBytes) entries = entriesOfText(text);
    std::vector<configEntry> kept;
    const size_t listed = entries ? entries->size() : 0;
    for (auto& e : entries.value_or(std::vector<configEntry>{})) {
      std::vector<std::string> targets = includeTargets(e, names[i], home);
      if (targets.empty()) {
        const keyParts p = splitKey(e.key);
        // An include with no file named includes nothing.
        if (p.name != "path" || (p.section != "include" && p.section != "includeif")) kept.push_back(std::move(e));
        continue;
      }
      // The first of its places that holds a file, as git looks.
      auto at = std::find_if(targets.begin(), targets.end(), [](const std::string& t) {
        struct stat st;
        return ::stat(t.c_str(), &st) == 0;
      });
      if (at == targets.end()) continue;
      const std::string real = realOr(*at);
      if (!shown(real)) continue;
      if (std::find(files.begin(), files.end(), real) == files.end()) {
        if (files.size() >= kMaxConfigFiles) continue;
        files.push_back(real);
        names.push_back(*at);
      }
      e.value = real;
      kept.push_back(std::move(e));
    }
    const std::string copy = base::Sprintf("%s/%d-%s", *folder, i, base::BasePath(files[i]));
    // Read by the command whichever user it runs as, unless the file was
    // kept from other users: then its copy is kept from them too.
    struct stat st;
    const mode_t mode = ::stat(files[i].c_str(), &st) == 0 && (st.st_mode & S_IROTH) == 0 ? 0600 : 0644;
    size_t unkept = 0;
    const std::string sanitized = sanitizedConfig(kept, &unkept);
    if (auto w = writeCopy(copy, sanitized, mode); !w) return base::Fail(w.error());
    out.binds.push_back(Bind{copy, files[i], false});
    // An include of nothing this launch shows is left out too.
    out.leftOut.emplace_back(files[i], listed - kept.size() + unkept);
  }
  return out;
}

std::string leftOutLine(const systemCopies& copies) {
  std::vector<std::string> each;
  for (const auto& [file, n] : copies.leftOut) {
    if (n > 0) each.push_back(base::Sprintf("%d of %s", n, file));
  }
  if (each.empty()) return "";
  return "containment: a launch's copy of the system's git configuration leaves out entries (keys not known to hold "
         "no secret and to run no program, includes of files it does not show): " +
         base::JoinStrings(each, ", ");
}

std::vector<std::string> foundRepositorySecrets(const base::Context& ctx, const std::string& gitdir,
                                                const std::string& home) {
  // Read here, never by git from its name: a link or an include may name a
  // pipe, and a file of another's may be swapped for one after a check.
  std::vector<std::string> named = {gitdir + "/config", gitdir + "/config.worktree"}, seen, files;
  for (size_t i = 0; i < named.size() && seen.size() < kMaxConfigFiles; ++i) {
    const std::string path = named[i], real = realOr(path);
    if (ctx.Err() || std::find(seen.begin(), seen.end(), real) != seen.end() || ::access(real.c_str(), F_OK) != 0) {
      continue;
    }
    seen.push_back(real);
    const std::string text = readAtMost(real, kMaxConfigBytes + 1);
    // More than a configuration holds is kept from commands unread.
    if (text.size() > kMaxConfigBytes) {
      addOnce(files, real);
      continue;
    }
    base::RunOptions o;
    o.Argv = {"git", "config", "--file", "-", "--no-includes", "-z", "--list"};
    o.Dir = "/";
    o.StdinText = text;
    o.Stop = ctx.stop_token();
    auto r = base::RunProgram(o);
    // What git cannot read as a configuration, a command's git cannot
    // either; its text may still hold a secret.
    if (!r || !r->Ok()) {
      if (!text.empty()) addOnce(files, real);
      continue;
    }
    for (const auto& e : parseConfigList(r->Stdout, false)) {
      for (auto& t : includeTargets(e, path, home)) named.push_back(std::move(t));
      for (auto& f : namedSecretFiles(e, home, "")) addOnce(files, f);
      if (!credentialKind(e).empty()) addOnce(files, real);
    }
  }
  return files;
}

std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() &&
                 std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < text.size()) {
        word.push_back(text[++i]);
      } else {
        word.push_back(c);
      }
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// An ssh configuration file is a few KiB; what is bigger is read this far.
constexpr size_t kMaxSSHConfigBytes = size_t{1} << 20;

// "IdentityFile <p>", "IdentityFile=<p>", "identityfile = <p>": the path.
std::optional<std::string> identityOption(std::string_view option) {
  constexpr std::string_view kName = "identityfile";
  const std::string trimmed = base::TrimSpace(option);
  if (trimmed.size() <= kName.size() || base::ToLower(trimmed.substr(0, kName.size())) != kName) return std::nullopt;
  std::string_view rest = std::string_view(trimmed).substr(kName.size());
  if (rest.front() != '=' && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  std::string value = base::TrimSpace(rest);
  if (value.starts_with("=")) value = base::TrimSpace(value.substr(1));
  auto words = shellWords(value);
  if (words.empty()) return std::nullopt;
  return words.front();
}

}  // namespace

std::string readAtMost(const std::string& path, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  const base::ScopeGuard closing([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return base::ReadUpTo(fd, cap, path).value_or("");
}

std::vector<std::string> sshKeyFiles(std::string_view ssh_command, const std::string& home) {
  std::vector<std::string> files;
  auto add = [&](const std::string& f) {
    // ssh's own tokens (%d, %u) are not paths this side can name.
    if (!f.empty() && f.find('%') == std::string::npos && f != "none") addOnce(files, expandHome(f, home));
  };
  const std::vector<std::string> words = shellWords(ssh_command);
  std::vector<std::string> configs;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_next = i + 1 < words.size();
    if (w == "-i" && has_next) {
      add(words[++i]);
    } else if (w.starts_with("-i") && w.size() > 2) {
      add(w.substr(2));
    } else if (w == "-F" && has_next) {
      configs.push_back(words[++i]);
    } else if (w.starts_with("-F") && w.size() > 2) {
      configs.push_back(w.substr(2));
    } else if ((w == "-o" && has_next) || (w.starts_with("-o") && w.size() > 2)) {
      std::string option = w == "-o" ? words[++i] : w.substr(2);
      // -o IdentityFile <p>: the path is the next word.
      if (base::ToLower(base::TrimSpace(option)) == "identityfile" && i + 1 < words.size()) {
        option += " " + words[++i];
      }
      if (auto path = identityOption(option)) add(*path);
    }
  }
  for (const auto& c : configs) {
    const std::string config = expandHome(c, home);
    addOnce(files, config);
    for (auto line : base::TextLines(readAtMost(config, kMaxSSHConfigBytes))) {
      if (auto path = identityOption(line)) add(*path);
    }
  }
  return files;
}

std::vector<std::string> keyFiles(std::string_view ssh_command, std::string_view signing_key, const std::string& home) {
  std::vector<std::string> files = sshKeyFiles(ssh_command, home);
  // A signing key given as a file; a literal key or a key id is no path.
  const std::string key = base::TrimSpace(signing_key);
  if (key.starts_with("/") || key.starts_with("~/")) files.push_back(expandHome(key, home));
  return files;
}

namespace {

// The program a setting runs: its first word as a path (~ expanded), or
// for a credential helper's bare name git-credential-<name> on PATH.
std::string programOf(std::string_view value, const std::string& home, bool helper) {
  auto words = shellWords(value);
  if (words.empty()) return "";
  const std::string& first = words.front();
  if (first.starts_with("/") || first.starts_with("~/")) return expandHome(first, home);
  if (helper && first.find('/') == std::string::npos) {
    if (auto found = base::LookPath("git-credential-" + first)) return *found;
  }
  return "";
}

}  // namespace

std::vector<std::string> namedSecretFiles(const configEntry& e, const std::string& home, const std::string& xdg) {
  std::vector<std::string> files;
  if (!e.value || e.value->empty()) return files;
  const keyParts p = splitKey(e.key);
  const std::string& v = *e.value;
  if (p.section == "credential" && p.name == "helper") {
    // An inline helper (!...) keeps its secret in the configuration itself.
    if (!base::TrimSpace(v).starts_with("!")) {
      if (std::string program = programOf(v, home, true); !program.empty()) files.push_back(program);
    }
    if (auto read = helperFiles(v, home, xdg)) files.insert(files.end(), read->begin(), read->end());
  } else if (p.section == "core" && p.name == "askpass") {
    if (std::string program = programOf(v, home, false); !program.empty()) files.push_back(program);
  } else if (p.section == "core" && p.name == "sshcommand") {
    for (auto& f : sshKeyFiles(v, home)) files.push_back(std::move(f));
  } else if (p.section == "user" && p.name == "signingkey") {
    for (auto& f : keyFiles("", v, home)) files.push_back(std::move(f));
  } else if (const credentialKey* k = findKey(p); k != nullptr && k->file) {
    files.push_back(expandHome(v, home));
  }
  std::erase_if(files, [](const std::string& f) { return !f.starts_with("/"); });
  return files;
}

std::vector<std::string> envSecretFiles(const std::vector<std::string>& env, const std::string& home) {
  std::vector<std::string> files;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = e.substr(0, eq), value = e.substr(eq + 1);
    if (name == "GIT_ASKPASS" || name == "SSH_ASKPASS") {
      // The whole value names the program when such a file exists.
      if (value.starts_with("/") && ::access(value.c_str(), F_OK) == 0) {
        addOnce(files, value);
      } else if (std::string program = programOf(value, home, false); !program.empty()) {
        addOnce(files, program);
      }
    } else if (name == "GIT_SSH_COMMAND") {
      for (const auto& f : sshKeyFiles(value, home)) addOnce(files, f);
    }
  }
  std::erase_if(files, [](const std::string& f) { return !f.starts_with("/"); });
  return files;
}

std::string KeyFilesInReach(const base::Context& ctx, const std::string& checkout, const View& view) {
  const std::string home = envValue(view.Env, "HOME");
  auto get = [&](const char* key) {
    auto v = runGitConfig(ctx, checkout, {"--get", key}, view.Env);
    return v ? base::TrimSpace(*v) : std::string();
  };
  std::vector<std::string> shown;
  for (const auto& f : keyFiles(get("core.sshCommand"), get("user.signingKey"), home)) {
    if (!f.starts_with("/")) continue;
    const std::string path = realOr(f);
    if (::access(path.c_str(), F_OK) == 0 && InView(view, path)) shown.push_back(path);
  }
  if (shown.empty()) return "";
  return base::Sprintf(
      "credentials: commands can read the key files %s that %s pushes or signs with (core.sshCommand -i, "
      "user.signingKey): they lie in a folder every sandbox shows; keep them under the seat's home or any folder "
      "outside the system's and those the seat adds",
      base::JoinStrings(shown, ", "), checkout);
}

std::string CredentialReach(const base::Context& ctx, const std::string& checkout, const View& view) {
  std::string keys = KeyFilesInReach(ctx, checkout, view);
  std::string rest = pushCredentialReach(ctx, checkout, view.Env);
  if (keys.empty()) return rest;
  return rest.empty() ? keys : keys + "\n" + rest;
}

std::string pushCredentialReach(const base::Context& ctx, const std::string& checkout,
                                const std::vector<std::string>& env) {
  auto cover = CoverCredentials(ctx, checkout, "", env);
  if (!cover) return "";
  if (const namespaceState ns = namespaces(); !ns.on && !cover->Found.empty()) {
    return base::Sprintf(
        "credentials: commands can read the push credential of %s (%s): they run without namespaces (%v); run the "
        "seat where bubblewrap can make a sandbox, which hides userinfo in the remote URL, an http.<url>.extraHeader "
        "and a `store --file=<path>` credential helper from every command",
        checkout, base::JoinStrings(cover->Found, "; "), ns.why);
  }
  auto got = runGit(ctx, checkout, {"remote", "get-url", "--push", "origin"}, env);
  if (!got || !got->Ok()) return "";
  const std::string url = base::TrimSpace(got->Stdout);
  if (url.empty()) return "";
  auto helper = runGitConfig(ctx, checkout, {"--get-urlmatch", "credential.helper", withoutUserinfo(url)}, env);
  if (!helper) return "";
  const std::string name = base::TrimSpace(*helper);
  if (name.empty() || helperFiles(name, envValue(env, "HOME"), envValue(env, "XDG_CONFIG_HOME"))) return "";
  // Never the helper's text: an inline one may hold the secret itself.
  const std::string shown =
      name.starts_with("!") ? std::string("(an inline shell command)") : std::string(base::Fields(name).front());
  return base::Sprintf(
      "credentials: the credential helper %q that %s pushes with keeps its secret where the runner cannot tell, so "
      "commands may reach it; give the checkout its push credential as a `store --file=<path>` credential helper, "
      "an http.<url>.extraHeader or userinfo in the remote URL, which commands never see",
      shown, checkout);
}

}  // namespace zk::contain
