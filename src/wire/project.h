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

// The body that creates a project.
struct ProjectCreation {
  std::string Name;
};

template <class Io>
void JSONFields(Io& io, ProjectCreation& c) {
  io.Field("name", c.Name);
}
// Decode errors name the record as the coordinator always has.
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const ProjectCreation*) { return "api.(anonymous namespace).createProjectRequest"; }

// The body that stores a project's protocol text.
struct ProtocolPost {
  std::string Content;
};

template <class Io>
void JSONFields(Io& io, ProtocolPost& p) {
  io.Field("content", p.Content);
}
// Kept for its error text: the coordinator answers a body that does not decode with this name.
inline std::string JSONTypeName(const ProtocolPost*) { return "api.(anonymous namespace).protocolRequest"; }

}  // namespace zk::wire
