// The command line's tables: lines of tab-separated cells printed as
// columns, each cell padded with blanks to its column's widest cell plus
// two, the last cell of a line unpadded. Widths count code points.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zk::cli {

class TableWriter {
 public:
  // One line; cells are separated by tabs.
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  // Writes every line added so far, each ending in a newline, and forgets them.
  void Flush(std::ostream& out);

 private:
  std::vector<std::string> lines_;
};

}  // namespace zk::cli
