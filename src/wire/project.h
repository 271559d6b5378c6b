// Projects and their repository settings.
#pragma once

#include <cstdint>
#include <string>

#include "wire/common.h"

namespace zk::wire {

struct Project {
  std::string Name;
  int64_t Created = 0;
  std::string Status;
  std::string RepoURL;
  std::string BaseRef;
  std::string BuildTest;
  std::string Delivery;          // "" (push to the remote) or "bundle"
  std::string QuarantineBranch;  // normalised; set together with the root
  std::string QuarantineRoot;
};

template <class Io>
void JSONFields(Io& io, Project& p) {
  io.Field("name", p.Name);
  io.Field("created", p.Created);
  io.Field("status", p.Status);
  io.Field("repoUrl", p.RepoURL);
  io.Field("baseRef", p.BaseRef);
  io.Field("buildTest", p.BuildTest);
  io.Field("delivery", p.Delivery);
  io.Field("quarantineBranch", p.QuarantineBranch, json::OmitEmpty);
  io.Field("quarantineRoot", p.QuarantineRoot, json::OmitEmpty);
}

}  // namespace zk::wire
