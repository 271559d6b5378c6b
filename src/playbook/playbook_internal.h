// Pieces of the playbook shared between its source files and its tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "playbook/playbook.h"

namespace zk::playbook {

struct Parsed {
  Entry entry;  // Role holds the role read before any fault
  bool tagged = false;
  std::optional<LoadError> error;
};

// Parses one lesson file; Bytes is left 0.
Parsed parse(std::string_view content, std::string_view path);

// The index just past the marker block of the (trimmed) first lines, or 0
// when there is none.
size_t frontMatterEnd(const std::vector<std::string>& lines);

bool isMarkerLine(std::string_view line);

struct MarkerValue {
  std::string value;
  bool closed = false;
};
MarkerValue markerValue(std::string_view trimmed, std::string_view opening);

std::string titleOf(std::string_view content, std::string_view path);

base::Error checkRole(const Corpus& corpus, std::string_view role);
bool appliesTo(const Entry& entry, std::string_view stage, const std::set<std::string>& task_tags);
std::string dimensionOf(std::string_view tag);
base::Result<std::string> canonicalStage(std::string_view stage);

// Records a refused file, its path made relative to the resolved root.
void reject(Corpus& corpus, const std::string& path, int line, const base::Error& err);
// The fully resolved target of a link, or the best description available.
std::string linkTarget(const std::string& path);

}  // namespace zk::playbook
