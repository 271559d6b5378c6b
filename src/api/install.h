// The installer scripts the coordinator serves, as compiled into it.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"

namespace zk::api {

struct InstallTemplate {
  std::string_view Name;  // "install-coordinator" or "install"
  std::string_view Text;
};

const std::vector<InstallTemplate>& InstallTemplates();

// Whether every "{{" in text opens the one placeholder, {{.Coordinator}}.
base::Result<> CheckInstallTemplate(std::string_view text);

}  // namespace zk::api
