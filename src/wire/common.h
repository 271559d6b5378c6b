// What every wire record is built from: the error types, lists and maps
// kept as JSON text, and the JSON codec. Each record declares its JSON shape
// once, with JSONFields beside it: read leniently, written in field order.
// The records are a package of their own, below the store, because both
// sides speak them: the coordinator stores and answers them, and the worker
// programs, which never link the store, decode them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zk::wire {

using base::Error;
using base::Result;

namespace json = base::json;

// A list kept in one TEXT column as a JSON array of strings.
using StrList = std::vector<std::string>;
// Exact, case-sensitive membership.
bool Contains(const StrList& list, std::string_view s);

// Whether two model names are equal once trimmed and lower-cased.
bool SameModel(std::string_view a, std::string_view b);

// A text-to-text map kept in one TEXT column as a JSON object (keys sorted).
using JSONMap = std::map<std::string, std::string>;

// Compact JSON of a StrList ("[]" for an empty one) and of a JSONMap ("{}").
Result<std::string> EncodeStrList(const StrList& list);
Result<std::string> EncodeJSONMap(const JSONMap& map);
// Parse a column's text; an empty text is an empty value, JSON null an
// empty list. Refusals read "unmarshal StrList: ..." / "unmarshal JSONMap: ...".
Result<StrList> DecodeStrList(std::string_view text);
Result<JSONMap> DecodeJSONMap(std::string_view text);

// The answer naming what a request created: a task, a claim, a message.
struct Created {
  std::string ID;
};

template <class Io>
void JSONFields(Io& io, Created& c) {
  io.Field("id", c.ID);
}
// The name a decode error gives it: the command line is its one reader.
// Kept for its error text: a client names this record so when an answer does not decode.
inline std::string JSONTypeName(const Created*) { return "cli.idAnswer"; }

}  // namespace zk::wire
