// The pieces that keep the seat's push rights with the runner, visible to
// the containment's tests: the sanitised configuration and where a
// credential or key file still lies in a command's reach.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"

namespace zk::contain {

// The git configuration every command's git reads whatever its
// environment, unless a seat's build of git was given another prefix.
inline constexpr char kSystemGitConfig[] = "/etc/gitconfig";
// The whole environment the runner's configuration reads run git with:
// env's HOME and XDG_CONFIG_HOME, a fixed PATH and locale, nothing else.
std::vector<std::string> gitListingEnv(const std::vector<std::string>& env);

// One entry of `git config -z --list` ("--show-origin" fills origin).
struct configEntry {
  std::string origin;
  std::string key;  // section[.subsection].name
  std::optional<std::string> value;
};
std::vector<configEntry> parseConfigList(std::string_view z, bool with_origin);

// text with the userinfo of every "scheme://user:pass@host" URL removed.
std::string withoutUserinfo(std::string_view text);
// A key as git lists it, section[.subsection].name: the subsection is
// what lies between the first dot and the last.
struct keyParts {
  std::string section, subsection, name;
  bool hasSubsection = false;
};
keyParts splitKey(std::string_view key);
// Whether a copy keeps the key: one known to hold no secret and to start
// no program.
bool keptKey(const keyParts& key);
bool keptKey(std::string_view key);
// The kind of an entry whose key a copy does not keep and that is no
// credential of a form the runner names.
inline constexpr std::string_view kUnlistedKind = "a key not known to hold no secret";
// Why the entry carries a credential ("" when it does not): a key that
// holds or points at one, userinfo in a URL of its key or value, a
// proxy's password, or any key a copy does not keep (kUnlistedKind).
std::string credentialKind(const configEntry& e);
// The configuration of entries as a file: only the keys a copy keeps,
// userinfo removed from every URL. left_out, when given, gets how many
// entries the file leaves out.
std::string sanitizedConfig(const std::vector<configEntry>& entries, size_t* left_out = nullptr);
// The files a credential helper value reads its secret from (the store's
// file, the cache's socket); nullopt for a helper the runner cannot see
// into. home and xdg_config are the runner's HOME and XDG_CONFIG_HOME.
std::optional<std::vector<std::string>> helperFiles(std::string_view helper, const std::string& home,
                                                    const std::string& xdg_config);

// The sanitised copies one launch reads in place of the system's git
// configuration: made afresh for each launch, since the file may change
// between two of them.
struct systemCopies {
  // Each copy (Source) over the real path of the file it stands for (Dest).
  std::vector<Bind> binds;
  // The folder of the copies, removed with its last holder.
  std::shared_ptr<const std::string> held;
  // How many entries each copy leaves out, by the real path of its file.
  std::vector<std::pair<std::string, size_t>> leftOut;
};
// The log's line for what copies leave out, counts and files only; "" when
// they leave out nothing.
std::string leftOutLine(const systemCopies& copies);
// A sanitised copy of the system's configuration at system (nothing when
// the launch does not show it), its includes rewritten to the real paths of
// the files they name, each given a sanitised copy of its own in the same
// way; an include of a file that does not exist, is no regular file, or is
// not shown (outside view, under the view's HOME or /tmp, within given or
// hidden) is dropped. A file past 1 MiB or one git cannot read is copied
// empty.
Result<systemCopies> systemConfigCopies(const std::string& system, const View& view,
                                        const std::vector<std::string>& given, const std::vector<std::string>& hidden);

// The seat's credential cover, into view: for each of checkouts and for
// what git reads outside any (the system's configuration, the global one),
// a sanitised copy of each configuration file that holds a credential,
// written into a folder the view holds, and each file that holds a secret
// masked. A checkout git cannot read adds nothing.
Result<> coverSeat(const base::Context& ctx, const std::vector<std::string>& checkouts,
                   const std::vector<std::string>& env, View& view);

// The words of a shell command line as sh splits them: blanks outside
// quotes end a word, single and double quotes and backslashes quote.
std::vector<std::string> shellWords(std::string_view text);
// The files an ssh command line takes an identity from: every -i <p> and
// -i<p>, every IdentityFile option (-o IdentityFile=<p>, -oIdentityFile=<p>,
// -o "IdentityFile <p>", -o IdentityFile <p>), and each -F <config> (-F<config>)
// with the IdentityFile lines of that file (read up to 1 MiB); ~ expanded
// against home.
std::vector<std::string> sshKeyFiles(std::string_view ssh_command, const std::string& home);
// The key files an ssh command and a signing key name.
std::vector<std::string> keyFiles(std::string_view ssh_command, std::string_view signing_key, const std::string& home);
// The files one configuration entry names for a secret: a credential
// helper's program (a path, or git-credential-<name> on PATH) and its store
// or socket, core.askPass's program, core.sshCommand's identities and
// config, user.signingKey, and the key, certificate and cookie files.
std::vector<std::string> namedSecretFiles(const configEntry& e, const std::string& home, const std::string& xdg);
// The files the runner's environment names for a password or key:
// GIT_ASKPASS, SSH_ASKPASS and the identities of GIT_SSH_COMMAND.
std::vector<std::string> envSecretFiles(const std::vector<std::string>& env, const std::string& home);
// What of a repository found in a shown folder no command may see beside
// its git dir: every file its configuration (config and config.worktree
// of gitdir, read through links, with every include whatever its
// condition, ~ against home) names for a secret, and every file of that
// configuration that holds a credential. Nothing but regular files is read.
std::vector<std::string> foundRepositorySecrets(const base::Context& ctx, const std::string& gitdir,
                                                const std::string& home);
// The start-up line for checkout when a key file it pushes or signs with
// lies where view shows it; "" when none does.
std::string KeyFilesInReach(const base::Context& ctx, const std::string& checkout, const View& view);
// CredentialReach without the key files.
std::string pushCredentialReach(const base::Context& ctx, const std::string& checkout,
                                const std::vector<std::string>& env);

}  // namespace zk::contain
