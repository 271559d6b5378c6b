#include "wire/spend.h"

#include "base/format.h"

namespace zk::wire {

void WriteJSON(json::ObjectWriter& w, const PoolAttributionReport& r) {
  w.Field("from", base::FormatRFC3339(r.From));
  w.Field("to", base::FormatRFC3339(r.To));
  w.Field("byPool", r.ByPool);
  w.Field("rowsByPool", r.RowsByPool);
  w.Field("unattributedUsd", r.UnattributedUSD);
  w.Field("unattributedRows", r.UnattributedRows);
  w.Field("residueUsd", r.ResidueUSD);
  w.Field("residueRows", r.ResidueRows);
  w.Field("nullPoolEndpoints", r.NullPoolEndpoints);
}

}  // namespace zk::wire
