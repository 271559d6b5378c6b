// The coordinator's version, the builds it serves, and the answer to a
// request that it check for, and apply, a newer build of itself.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace zk::wire {

struct UpdateCheckResult {
  std::string Status;
  bool Available = false;
  bool Frozen = false;
  bool Updated = false;
  std::string Detail;  // why nothing was installed, when that has a reason
  bool Forced = false;
};

template <class Io>
void JSONFields(Io& io, UpdateCheckResult& r) {
  io.Field("status", r.Status);
  io.Field("available", r.Available);
  io.Field("frozen", r.Frozen);
  io.Field("updated", r.Updated);
  io.Field("forced", r.Forced);
  io.Field("detail", r.Detail, base::json::OmitEmpty);
}

// A served build: its digest and its version (the digest's first twelve
// hex digits when the build names none).
struct BinaryManifest {
  std::string SHA256;
  std::string Version;
};

template <class Io>
void JSONFields(Io& io, BinaryManifest& m) {
  io.Field("sha256", m.SHA256);
  io.Field("version", m.Version);
}
// Read by the runner, named as its own in decode errors.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const BinaryManifest*) { return "client.(anonymous namespace).runnerBuildBody"; }

// The coordinator's version and update channel; the pin is left out when
// there is none, the refusal when nothing was refused.
struct CoordinatorUpdate {
  std::string Version;
  std::string UpdateURL;
  int64_t UpdatePin = 0;
  std::string UpdateRefused;
};

template <class Io>
void JSONFields(Io& io, CoordinatorUpdate& u) {
  io.Field("updatePin", u.UpdatePin, base::json::OmitEmpty);
  io.Field("updateRefused", u.UpdateRefused, base::json::OmitEmpty);
  io.Field("updateUrl", u.UpdateURL);
  io.Field("version", u.Version);
}
// Read by the command line, named as its own.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const CoordinatorUpdate*) { return "cli.CoordinatorUpdate"; }

}  // namespace zk::wire
