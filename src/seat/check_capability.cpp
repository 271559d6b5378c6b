/*
 * Decides whether this host advertises "can-test", by testing the check configuration and the host
 * instead of trusting what was declared. Eligibility is an error value: empty means able,
 * otherwise it holds the first reason found. Cheap configuration checks run before the file system
 * is consulted, and the isolation probe runs last.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "contain/isolation.h"
#include "seat/config_internal.h"

namespace zk::seat {

namespace {

// Atomic, so a test can swap the probe while another thread loads it.
std::atomic<IsolationProbe> isolationProbe{contain::ProbeIsolation};

}  // namespace

void setIsolationProbeForTest(IsolationProbe probe) {
  // A null probe restores the real one.
  isolationProbe.store(probe != nullptr ? probe : contain::ProbeIsolation);
}

Error ToolchainResolves(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::NewError("no binary path");
  struct stat st {};
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) return base::MakePathError("stat", p, errno);
  // One execute bit of the three is enough: mode 0700 passes, 0644 does not. stat follows symbolic
  // links, so the target's mode counts.
  if (S_ISDIR(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return base::Errorf("%s is not an executable file", p);
  }
  return {};
}

// A configured path is returned as it is, unchecked. Otherwise a home of /home/a gives
// /home/a/go/pkg/mod.
base::Result<std::string> ModCache(const CheckConfig& check) {
  if (!check.ModCache.empty()) return check.ModCache;
  auto home = base::UserHomeDir();
  if (!home) return base::Fail(base::Errorf("module cache: %w", home.error()));
  return base::JoinPath({*home, "go", "pkg", "mod"});
}

Error checkEligibility(const std::optional<CheckConfig>& check) {
  if (!check) return base::NewError("runner.json has no check block");
  if (check->Toolchains.empty()) return base::NewError("the check block names no toolchains");
  if (base::TrimSpace(check->Scratch).empty()) return base::NewError("the check block names no scratch dir");
  // Zero passes; only negative values are refused.
  if (check->CPUBudget < 0 || check->MinFreeGB < 0 || check->MaxScratchGB < 0) {
    return base::NewError("the check block has a negative budget");
  }
  // A std::map walks its names in ascending byte order.
  for (const auto& [name, path] : check->Toolchains) {
    if (Error e = ToolchainResolves(path)) return base::Errorf("toolchain %q: %w", name, e);
  }
  if (auto mc = ModCache(*check); !mc) return mc.error();
  if (Error e = isolationProbe.load()()) {
    return base::Errorf("cannot run a command in a loopback-only network namespace: %w", e);
  }
  return {};
}

// A declared "can-test" is dropped and added back at the end only when eligible, so it appears at
// most once. An unset list stays unset when the host is not eligible.
Capabilities applyCheckCapability(const Capabilities& declared, const std::optional<CheckConfig>& check) {
  const Error why = checkEligibility(check);
  bool declared_test = false;
  Capabilities out;
  if (declared) {
    out.emplace();
    for (const std::string& c : *declared) {
      if (c == "can-test") {
        declared_test = true;
        continue;
      }
      out->push_back(c);
    }
  }
  if (!why) {
    if (!out) out.emplace();
    out->push_back("can-test");
    return out;
  }
  // A host that neither configured nor declared checks gets no warning.
  if (check || declared_test) base::Logf("warn: not advertising %q: %v", "can-test", why);
  return out;
}

}  // namespace zk::seat
