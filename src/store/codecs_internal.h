// Column codecs for list and map columns, the one-column reads, and the small
// text tests every area shares; not part of the package's surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/store.h"
#include "wire/common.h"

namespace zk::store {

// A StrList or JSONMap column: NULL and "" read as empty; a number is
// refused with "store: cannot scan %T into StrList".
Result<wire::StrList> scanStrList(const Value& v);
Result<wire::JSONMap> scanJSONMap(const Value& v);
// The same for the reader's next column, decoded in place.
Result<wire::StrList> scanStrList(RowReader& c);
Result<wire::JSONMap> scanJSONMap(RowReader& c);
// The one column of a one-column row; fails when the row has more.
Result<std::string> onlyText(const Row& row);
Result<int64_t> onlyInt(const Row& row);
// The one text column of each row.
Result<std::vector<std::string>> onlyTexts(const Rows& rows);
// The string-valued members of a JSON object text; nullopt when the text is
// not a JSON object. Other members are dropped.
std::optional<wire::JSONMap> stringMembersOfObject(std::string_view text);

// The trimmed remainder of the first ref that starts with prefix, else "".
std::string refValue(const wire::StrList& refs, std::string_view prefix);
// Exactly 40 hexadecimal digits, either letter case: a full commit id.
bool isHex40(std::string_view s);

}  // namespace zk::store
