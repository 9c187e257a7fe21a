// Tab-separated tables of the tests.
#include "support/tsv.h"

#include <fstream>
#include <iterator>
#include <sstream>

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t')) cells.push_back(cell);
  // getline yields no cell after a final tab, so "a\t" would give only {"a"}; this adds the empty
  // cell to make {"a", ""}. An empty line gives no cells.
  if (!line.empty() && line.back() == '\t') cells.push_back("");
  return cells;
}

std::vector<std::vector<std::string>> read_tsv(const std::string& path, bool skip_header) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The header is the first line that is neither empty nor a comment, so comments above it do
    // not count as the header.
    if (skip_header) {
      skip_header = false;
      continue;
    }
    rows.push_back(split_tabs(line));
  }
  return rows;
}
