// The coordinator program's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zk::coordinator {

struct Flags {
  std::string db, addr, runner_bin, blobs, playbook_dir;
  bool auth = false, allow_signup = false, task_tokens = false, public_status = false, metrics_public = false;
  int64_t rate_limit = 1200;
  std::string tenant, tenant_root, domain, update_url, egress_allow;
  bool create_tenants = false;
  int64_t login_names = 10000;
  int64_t trusted_hops = 1;
  std::chrono::nanoseconds update_interval{};
  std::string update_pin, downgrade_same_schema;
  bool update_now = false, freeze_updates = false;
  std::string work_bin, cli_bin, feedback_sandbox;
  int64_t backup_keep = 24;
  std::chrono::nanoseconds brief_poll_interval{};
  std::string tags_file;
  bool brief_poll_dry_run = false;
};

// The flags of argv (the program name first) in f. An exit status when the
// program ends here: 0 after -help, 2 after a flag it cannot parse (the
// flag set has said why).
std::optional<int> parseFlags(int argc, char** argv, Flags& f);

}  // namespace zk::coordinator
