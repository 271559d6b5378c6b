// The pieces that keep the seat's push rights with the runner, visible to
// the executor's tests: the sanitised configuration and the check that no
// command moved a branch of the origin.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/worktree_internal.h"

namespace zk::executor {

// One entry of `git config -z --list` ("--show-origin" fills origin).
struct configEntry {
  std::string origin;
  std::string key;  // section[.subsection].name
  std::optional<std::string> value;
};
std::vector<configEntry> parseConfigList(std::string_view z, bool with_origin);

// text with the userinfo of every "scheme://user:pass@host" URL removed.
std::string withoutUserinfo(std::string_view text);
// Why the entry carries a credential ("" when it does not): a key that
// holds or points at one, or userinfo in a URL of its key or value.
std::string credentialKind(const configEntry& e);
// The configuration of entries as a file, credential-bearing keys dropped
// and userinfo removed from every URL.
std::string sanitizedConfig(const std::vector<configEntry>& entries);
// The files a credential helper value reads its secret from (the store's
// file, the cache's socket); nullopt for a helper the runner cannot see
// into. home and xdg_config are the runner's HOME and XDG_CONFIG_HOME.
std::optional<std::vector<std::string>> helperFiles(std::string_view helper, const std::string& home,
                                                    const std::string& xdg_config);

// The key files an ssh command (its -i options) and a signing key name,
// with ~ expanded against home.
std::vector<std::string> keyFiles(std::string_view ssh_command, std::string_view signing_key, const std::string& home);
// The start-up line for checkout when a key file it pushes or signs with
// lies where a sandbox shows it; "" when none does.
std::string KeyFilesInReach(const base::Context& ctx, const std::string& checkout);
// CredentialReach without the key files.
std::string pushCredentialReach(const base::Context& ctx, const std::string& checkout);

// The origin's refs as the runner's own git sees them, to object ids: a
// branch by its name (refs/heads/ left out), any other ref by its full name.
base::Result<std::map<std::string, std::string>> originRefs(const base::Context& ctx, const std::string& repo);
// One branch that differs between two such maps; "" for a missing side.
struct branchMove {
  std::string name, from, to;
};
// The branches other than own that differ, in name order.
std::vector<branchMove> branchMoves(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after, const std::string& own);
// One "<name> <old> -> <new>" a move ("(none)" for a missing side), joined
// by ", ".
std::string describeMoves(const std::vector<branchMove>& moves);
// describeMoves of branchMoves; "" when none moved.
std::string movedBranches(const std::map<std::string, std::string>& before,
                          const std::map<std::string, std::string>& after, const std::string& own);

// What an attempt's end compares the origin with: its refs before the
// loop, every commit the repository's refs and the origin's refs named
// then, and the base branches (which may neither vanish nor go back).
struct originWatch {
  std::map<std::string, std::string> refs;
  std::vector<std::string> known;
  std::vector<std::string> kept;
};
base::Result<originWatch> watchOrigin(const base::Context& ctx, const std::string& repo, std::vector<std::string> kept);
// The moves between w and after that the attempt's commands may have made
// with the seat's credential: a branch that moved or appeared at a commit
// the attempt made (in the repository once handed back, reachable from
// nothing known before the loop), a base branch taken back to an older
// commit, a vanished branch that is a base or not of the provisional form,
// and any change of a ref that is no branch (the forge's pull request refs
// and the seats' rescues aside). Another seat's move points at a commit
// this repository never had.
base::Result<std::vector<branchMove>> attemptsMoves(const base::Context& ctx, const std::string& repo,
                                                    const originWatch& w,
                                                    const std::map<std::string, std::string>& after,
                                                    const std::string& own);

}  // namespace zk::executor
