// The seat's push credential stays with the runner. A checkout gets push
// rights through its git configuration: userinfo in the remote's URL, an
// http.<url>.extraHeader, a credential helper and its store file (or a
// cookie or client key file). The runner's own git reads them as they are;
// a command sees every configuration file that holds one replaced by a
// sanitised copy (only keys known to hold no secret and to run no program,
// no userinfo in any URL) and every credential file covered, so that it
// can neither read the secret nor push with it. A key not known to be
// safe counts as a credential.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "contain/contain.h"

namespace zk::contain {

// What hides the credentials of one checkout from its commands.
struct CredentialCover {
  // A sanitised copy (Source) read-only over each configuration file that
  // holds a credential (Dest).
  std::vector<Bind> Copies;
  // Files that hold a secret themselves, covered by empty ones.
  std::vector<std::string> Files;
  // The credentials of a form the runner names, for the log: keys and
  // where, never a value.
  std::vector<std::string> Found;
};

// The credentials the runner's git would use in checkout, as the
// configuration of every scope names them, listed with env's HOME and
// XDG_CONFIG_HOME and nothing else of env (no variable of env turns a scope
// off or points it elsewhere), together with the system's file by its name
// and the files env's GIT_CONFIG_SYSTEM and GIT_CONFIG_GLOBAL name. Files a
// sandbox covers anyway (under env's HOME or /tmp) are left out. The copies are written into
// copies_dir (created, mode 0700); with copies_dir empty none is written
// and Copies names the originals as both Source and Dest.
Result<CredentialCover> CoverCredentials(const base::Context& ctx, const std::string& checkout,
                                         const std::string& copies_dir, const std::vector<std::string>& env);

// The start-up lines for checkout when a command could still reach its push
// credential (commands run without namespaces, or a credential helper
// keeps its secret where the runner cannot see) or a key file it pushes or
// signs with (one in a folder every sandbox shows), naming the safe way to
// configure it; "" when every credential is out of reach.
std::string CredentialReach(const base::Context& ctx, const std::string& checkout, const View& view);

}  // namespace zk::contain
