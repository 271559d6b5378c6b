// Recurring task templates and the tasks minted from them.
#include "store/recurring.h"

#include "base/format.h"
#include "base/text.h"

namespace zk::store {

using base::Errorf;

Result<std::chrono::hours> CadenceDuration(std::string_view cadence) {
  std::string c = base::TrimSpace(base::ToLower(cadence));
  if (c == "@daily") return std::chrono::hours(24);
  if (c == "@hourly") return std::chrono::hours(1);
  if (c.ends_with(" daily")) return std::chrono::hours(24);  // the clock time is not read
  if (c.starts_with("every ") && c.ends_with("h") && c.size() >= 7) {
    auto n = base::Atoi(std::string_view(c).substr(6, c.size() - 7));
    if (!n || *n <= 0) return base::Fail(Errorf("cadence %q: invalid hour count", c));
    return std::chrono::hours(*n);
  }
  return base::Fail(Errorf("unparseable cadence %q: accepted: @hourly, @daily, HH:MM daily, every <N>h", c));
}

}  // namespace zk::store
