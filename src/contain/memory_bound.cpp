// How the memory of a bounded command's processes together is bounded,
// probed once: a memory cgroup of the command's own, no swap beyond it.
// The bound is kCommandMaxMemory, or less where the runner has less: its
// share of the host's memory, or of the limit of the cgroup the commands'
// cgroups are made under, so that the command is the one that fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "contain/contain_internal.h"

namespace zk::contain {

namespace {

// A decimal number at the start of text; 0 for none ("max" included).
uint64_t leadingNumber(std::string_view text) {
  // Held here: a view of TrimSpace's result would outlive it.
  const std::string trimmed = base::TrimSpace(text);
  uint64_t v = 0;
  std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), v);
  return v;
}

// The value of a "name value" line of a /proc or cgroup text.
uint64_t fieldValue(std::string_view text, std::string_view name) {
  for (auto line : base::TextLines(text)) {
    auto fields = base::Fields(line);
    if (fields.size() >= 2 && fields[0] == name) return leadingNumber(fields[1]);
  }
  return 0;
}

uint64_t hostMemory() {
  auto meminfo = base::ReadFile("/proc/meminfo");
  return meminfo ? fieldValue(*meminfo, "MemTotal:") * 1024 : 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

memoryBoundState probeMemoryBound() {
  // Probed with the largest bound it could be; the cgroup found tells how
  // much is there.
  auto parent = findCgroupParent("memory", "memory.max", "memory.limit_in_bytes", std::to_string(kCommandMaxMemory));
  if (!parent) {
    memoryBoundState st;
    st.why = parent.error();
    return st;
  }
  return memoryBoundUnder(*parent, hostMemory());
}

}  // namespace

memoryBoundState memoryBoundUnder(const cgroupParent& parent, uint64_t mem_total) {
  memoryBoundState st;
  st.bytes = commandMemoryBound(mem_total, cgroupMemoryLimit(parent));
  if (st.bytes < kCommandMinMemory) {
    st.why = base::Errorf("a command's share of the runner's memory is %d KiB, under the %d MiB any command needs",
                          st.bytes >> 10, kCommandMinMemory >> 20);
    st.bytes = 0;
    return st;
  }
  st.on = true;
  st.parent = parent;
  if (parent.unified) {
    st.limitFile = "memory.max";
    if (exists(parent.dir + "/memory.swap.max") || exists(parent.dir + "/memory.swap.current")) {
      st.swapFile = "memory.swap.max";
      st.swapText = "0";
    }
  } else {
    st.limitFile = "memory.limit_in_bytes";
    // Memory and swap together: as much as memory alone, so no swap.
    if (exists(parent.dir + "/memory.memsw.limit_in_bytes")) {
      st.swapFile = "memory.memsw.limit_in_bytes";
      st.swapText = std::to_string(st.bytes);
    }
  }
  return st;
}

uint64_t commandMemoryBound(uint64_t mem_total, uint64_t cgroup_limit) {
  uint64_t have = mem_total;
  if (cgroup_limit > 0 && (have == 0 || cgroup_limit < have)) have = cgroup_limit;
  // Past twice the bound, the share is past it too (and the product could
  // overflow).
  if (have == 0 || have > 2 * kCommandMaxMemory) return kCommandMaxMemory;
  return std::min(kCommandMaxMemory, have * kCommandMemoryPercent / 100);
}

uint64_t cgroupMemoryLimit(const cgroupParent& parent) {
  if (!parent.unified) {
    auto stat = base::ReadFile(parent.dir + "/memory.stat");
    const uint64_t v = stat ? fieldValue(*stat, "hierarchical_memory_limit") : 0;
    // v1 writes "no limit" as the largest page-aligned number.
    return v >= (uint64_t{1} << 62) ? 0 : v;
  }
  uint64_t limit = 0;
  for (std::string dir = parent.dir;; dir = base::DirPath(dir)) {
    if (auto max = base::ReadFile(dir + "/memory.max")) {
      const uint64_t v = leadingNumber(*max);
      if (v > 0 && (limit == 0 || v < limit)) limit = v;
    }
    if (dir == parent.mount || dir.size() <= parent.mount.size()) break;
  }
  return limit;
}

const memoryBoundState& memoryBound() {
  static const memoryBoundState probed = [] {
    memoryBoundState st = probeMemoryBound();
    if (st.on) {
      base::Logf(
          "containment: at most %d MiB of memory a command, all its processes together (a memory cgroup of "
          "its own under %s%s)",
          st.bytes >> 20, st.parent.dir, st.swapFile.empty() ? "" : ", no swap");
    } else {
      base::Logf(
          "containment: no memory bound across a command's processes (%v); each process alone is bounded at %d "
          "MiB of address space",
          st.why, kCommandMaxAddressSpace >> 20);
    }
    return st;
  }();
  return probed;
}

}  // namespace zk::contain
