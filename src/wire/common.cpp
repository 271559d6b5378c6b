/*
 * Compares names and converts lists and maps to and from their column text. Empty values skip the
 * JSON codec in both directions, and a codec failure comes back wrapped with the name of the type.
 */
#include "wire/common.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace zk::wire {

using base::Errorf;
using base::Fail;

bool Contains(const StrList& list, std::string_view s) { return std::find(list.begin(), list.end(), s) != list.end(); }

bool SameModel(std::string_view a, std::string_view b) {
  // Only the ends are trimmed; a blank inside a name still counts, so "model a" differs from
  // "modela".
  return base::ToLower(base::TrimSpace(a)) == base::ToLower(base::TrimSpace(b));
}

Result<std::string> EncodeStrList(const StrList& list) {
  if (list.empty()) return std::string("[]");
  auto r = base::json::Marshal(list);
  if (!r) return Fail(Errorf("marshal StrList: %w", r.error()));
  return r;
}

Result<std::string> EncodeJSONMap(const JSONMap& map) {
  if (map.empty()) return std::string("{}");
  auto r = base::json::Marshal(map);
  if (!r) return Fail(Errorf("marshal JSONMap: %w", r.error()));
  return r;
}

Result<StrList> DecodeStrList(std::string_view text) {
  StrList out;
  // "[]" is how an empty list is written; every token read meets it.
  if (text.empty() || text == "[]") return out;
  // On failure the error is returned and whatever was parsed into out is dropped.
  if (auto r = base::json::Unmarshal(text, out); !r) return Fail(Errorf("unmarshal StrList: %w", r.error()));
  return out;
}

Result<JSONMap> DecodeJSONMap(std::string_view text) {
  JSONMap out;
  // Unlike the list decoder, this one has no shortcut for the written empty form: "{}" goes
  // through the parser.
  if (text.empty()) return out;
  if (auto r = base::json::Unmarshal(text, out); !r) return Fail(Errorf("unmarshal JSONMap: %w", r.error()));
  return out;
}

}  // namespace zk::wire
