// Tab-separated tables of the tests: the corpus index, its per-frame digests
// and the expected-outcome tables.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/file_bytes.h"  // load_file, which the corpus tests use with the tables

// The cells of one line; a trailing tab gives a trailing empty cell.
std::vector<std::string> split_tabs(const std::string& line);

// Every line of the file as cells, skipping empty lines and lines that begin
// with '#'; with skip_header also the first such line. Empty when the file
// cannot be read.
std::vector<std::vector<std::string>> read_tsv(const std::string& path, bool skip_header);
