// Column codecs for list and map columns, and the small text tests the areas share.
#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "store/codecs_internal.h"
#include "store/store_internal.h"

namespace zk::store {

using base::Errorf;
using base::Fail;
using wire::JSONMap;
using wire::StrList;

// Chooses by the type of the value actually stored, so one column may hold NULL in one row and
// text in another. Text and Blob share a path: both are handed to the wire decoder as text, and a
// decode failure goes back to the caller unchanged.
Result<StrList> scanStrList(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return StrList{};
    case Value::Type::Text:
    case Value::Type::Blob:
      return wire::DecodeStrList(v.Text());
    default:
      return Fail(Errorf("store: cannot scan %T into StrList", base::Arg(0).WithType(v.TypeName())));
  }
}

Result<JSONMap> scanJSONMap(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return JSONMap{};
    case Value::Type::Text:
    case Value::Type::Blob:
      return wire::DecodeJSONMap(v.Text());
    default:
      return Fail(Errorf("store: cannot scan %T into JSONMap", base::Arg(0).WithType(v.TypeName())));
  }
}

Result<StrList> scanStrList(RowReader& c) {
  switch (c.Type()) {
    case Value::Type::Null:
      // The NULL still occupies a column, so it has to be stepped over; otherwise the caller's
      // next read would land on this column again.
      c.Skip();
      return StrList{};
    case Value::Type::Text:
    case Value::Type::Blob:
      return wire::DecodeStrList(c.TextView());
    default:
      // Next takes the value itself out of the reader, because the message needs its type name.
      return Fail(Errorf("store: cannot scan %T into StrList", base::Arg(0).WithType(c.Next().TypeName())));
  }
}

Result<JSONMap> scanJSONMap(RowReader& c) {
  switch (c.Type()) {
    case Value::Type::Null:
      c.Skip();
      return JSONMap{};
    case Value::Type::Text:
    case Value::Type::Blob:
      return wire::DecodeJSONMap(c.TextView());
    default:
      return Fail(Errorf("store: cannot scan %T into JSONMap", base::Arg(0).WithType(c.Next().TypeName())));
  }
}

Result<std::string> onlyText(const Row& row) {
  RowReader c(row);
  // The argument is evaluated before Done is entered, so the column is read first and Done then
  // judges the whole row.
  return c.Done(c.Text());
}

Result<int64_t> onlyInt(const Row& row) {
  RowReader c(row);
  return c.Done(c.Int());
}

Result<std::vector<std::string>> onlyTexts(const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto text = onlyText(row);
    // One bad row fails the whole call, and the texts gathered so far are dropped.
    if (!text) return Fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<JSONMap> stringMembersOfObject(std::string_view text) {
  auto v = base::json::Parse(text);
  // Unparsable text and valid JSON of another kind, such as an array, both end here. An object
  // without string members still yields an empty map, so callers can tell the two outcomes apart.
  if (!v || v->Kind != base::json::Kind::Object) return std::nullopt;
  JSONMap out;
  for (const auto& m : v->Members) {
    // For {"a":"x","b":1} only a is kept.
    if (m.Value.Kind == base::json::Kind::String) out[m.Key] = m.Value.Text;
  }
  return out;
}

std::string refValue(const wire::StrList& refs, std::string_view prefix) {
  for (const std::string& ref : refs) {
    // With refs "k: 1" and "k: 2", the prefix "k:" gives "1". The search stops at the first match
    // even when nothing follows the prefix, so that case looks the same as no match.
    if (ref.starts_with(prefix)) return base::TrimSpace(std::string_view(ref).substr(prefix.size()));
  }
  return "";
}

bool isHex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    // isxdigit is undefined for negative values other than EOF, and char may be signed, hence the
    // cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace zk::store
