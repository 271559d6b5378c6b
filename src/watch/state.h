// The seen-set: which watched things have been reported already, kept in a
// small JSON file so that a restart reports nothing twice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace zk::watch {

using base::Error;
using base::Result;

struct Item {
  std::string Key;      // identity of the thing watched
  std::string Summary;  // one line
};

struct State {
  // Key -> consecutive looks in which it was absent (0: present at the last).
  std::map<std::string, int64_t> Seen;
  // Absent looks after which a key is dropped; 0 never drops.
  int64_t Forget = 0;

  // Writes path + ".tmp" (0644), then renames it over path.
  base::Result<> Save(const std::string& path) const;
  // Ages every key by this look and returns the items not seen before, in
  // input order, marking them seen; of two items with one key only the first.
  std::vector<Item> Select(const std::vector<Item>& items);
  // Marks the items seen without reporting them; nothing ages.
  void Baseline(const std::vector<Item>& items);
};

template <class Io>
void JSONFields(Io& io, State& s) {
  io.Field("seen", s.Seen);
  io.Field("forget", s.Forget);
}

// A missing file is an empty state.
Result<State> Load(const std::string& path);

}  // namespace zk::watch
