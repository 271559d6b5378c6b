// The small start-up rules of the coordinator program.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include "base/error.h"

namespace zk::store {
class Store;
}

namespace zk::coordinator {

// Ends the process when --tenant multi lacks its flags or when the tenant
// root's parent holds another coordinator's database or key.
void validateMultiTenantFlags(const std::string& tenant, const std::string& tenant_root, const std::string& domain,
                              const std::string& db_path);
// The same checks, returning the line start-up ends with ("" when fine).
std::string multiTenantRefusal(const std::string& tenant, const std::string& tenant_root, const std::string& domain,
                               const std::string& db_path);

// Refuses an --addr that cannot be parsed, before anything touches the
// database: "serve: <why>", or "" when it parses.
std::string listenAddrRefusal(const std::string& addr);

// Why the database at path cannot be opened when its folder is the cause
// ("open store <path>: the folder <dir> does not exist", "... is not a
// folder", or another user may write it: store::DataFolderRefusal); ""
// otherwise.
std::string databaseFolderRefusal(const std::string& path);

// The start-up line about the database.
std::string describeDatabase(const std::string& path, bool existed, const std::string& working_dir);

// The running executable's path; "" when it cannot be told.
std::string executablePath();
// The flag's value, else the named program beside this executable when it
// exists, else "".
std::string resolveRunnerBin(const std::string& flag_value);
std::string resolveWorkBin(const std::string& flag_value);
std::string resolveCLIBin(const std::string& flag_value);
std::string resolveSiblingBin(const std::string& flag_value, const std::string& name, const std::string& exe_dir);

// A build number from the flag, else the environment; 0 for none.
base::Result<int64_t> resolveBuildSetting(const std::string& flag_name, const std::string& env_name,
                                          const std::string& flag_value,
                                          const std::function<std::string(const std::string&)>& getenv);

// How a client on this machine reaches a coordinator listening on host and
// port: "http://127.0.0.1:7000" for ":7000".
std::string localCoordinatorURL(const std::string& host, int port);

// Creates the first administrator token when no unrevoked one exists. Its
// secret goes to out (the operator's terminal) once, never to the process
// log, with the next step (init against coordinator_url) on the line after;
// a store failure ends the process. Called once the listener is bound, so
// that a start that cannot serve shows no token it then loses.
void bootstrapAdmin(zk::store::Store& st, const std::string& coordinator_url, std::ostream& out = std::cout);

// Ends the process ("install template %s: %v") when an installer script
// compiled into the program has a "{{" that does not open {{.Coordinator}}.
void checkInstallTemplates();

}  // namespace zk::coordinator
