/*
 * Keeps the seen-set in memory and on disk. Load gives the state at the start, Select ages it and
 * picks the new keys at each look, and Save writes it out by way of a temporary file. Select and
 * Baseline change memory only, so their marks outlast the process only after a Save.
 */
#include "watch/state.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

namespace zk::watch {

using base::Errorf;

Result<State> Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return State{};
    return base::Fail(Errorf("watch: read state %q: %w", path, text.error()));
  }
  State st;
  if (auto r = base::json::Unmarshal(*text, st); !r) {
    return base::Fail(Errorf("watch: parse state %q: %w", path, r.error()));
  }
  return st;
}

base::Result<> State::Save(const std::string& path) const {
  auto data = base::json::Marshal(*this);
  if (!data) return base::Fail(Errorf("watch: marshal state: %w", data.error()));
  const std::string tmp = path + ".tmp";
  if (auto r = base::WriteFileMode(tmp, *data, 0644); !r)
    return base::Fail(Errorf("watch: write temp %q: %w", tmp, r.error()));
  // The rename swaps the finished file in as one step, so a reader of path does not meet a
  // half-written state.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(Errorf("watch: rename to %q: %w", path, base::MakePathError("rename", tmp + " " + path, errno)));
  }
  return {};
}

std::vector<Item> State::Select(const std::vector<Item>& items) {
  std::set<std::string_view> present;
  for (const auto& it : items) present.insert(it.Key);
  for (auto it = Seen.begin(); it != Seen.end();) {
    if (present.contains(it->first)) {
      it->second = 0;
    } else if (++it->second; Forget > 0 && it->second >= Forget) {
      it = Seen.erase(it);
      continue;
    }
    ++it;
  }
  std::vector<Item> fresh;
  for (const auto& it : items) {
    if (Seen.contains(it.Key)) continue;
    Seen[it.Key] = 0;
    fresh.push_back(it);
  }
  return fresh;
}

void State::Baseline(const std::vector<Item>& items) {
  for (const auto& it : items) Seen.try_emplace(it.Key, 0);
}

}  // namespace zk::watch
