// Reads an archive back for checks: every file entry's name and bytes.
#pragma once
#include <string>
#include <vector>

#include "support/archive_builder.h"

// The file entries of the archive at path, in stored order (names as UTF-8).
// Empty when the file cannot be read as an archive.
std::vector<archive_member> read_archive_members(const std::string& path);

// A fresh empty folder under the system temp dir, removed by the caller
// with remove_tree. tag goes into the folder name.
std::string make_temp_dir(const std::string& tag);
void remove_tree(const std::string& path);
