/*
 * Lays out tab-separated lines in two passes: the first splits and cleans the cells and finds each
 * column's width, the second pads and prints. Nothing is written before the first pass ends, since
 * a wide cell in the last line moves the columns of the first.
 */
#include "cli/table.h"

#include <ostream>

#include "base/text.h"
#include "cli/terminal.h"

namespace zk::cli {

namespace {

// Blanks between a cell and the next column.
constexpr size_t kColumnGap = 2;

// A line with n tabs gives n + 1 cells, empty ones included; the views point into line.
std::vector<std::string_view> cellsOf(std::string_view line) {
  std::vector<std::string_view> cells;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      cells.push_back(line.substr(start));
      return cells;
    }
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

}  // namespace

void TableWriter::Flush(std::ostream& out) {
  // Cells hold remote text: one line each, nothing a terminal acts on.
  std::vector<std::vector<std::string>> rows;
  std::vector<size_t> widths;
  for (const auto& line : lines_) {
    rows.emplace_back();
    for (std::string_view cell : cellsOf(line)) rows.back().push_back(ForTerminal(cell, Breaks::Fold));
    const auto& cells = rows.back();
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], base::RuneCount(cells[i]));
    }
  }
  for (const auto& cells : rows) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      // With column cells "a" and "ccc" the width is 3, so "a" gets 3 - 1 + 2 = 4 blanks.
      if (i + 1 < cells.size()) line.append(widths[i] - base::RuneCount(cells[i]) + kColumnGap, ' ');
    }
    out << line << "\n";
  }
  lines_.clear();
}

}  // namespace zk::cli
