// Archives libarchive's writer cannot make: encrypted and split ones,
// through the 7-Zip and Info-ZIP programs when installed, and the first
// volume of a multi-volume RAR built byte by byte.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The 7-Zip program ("7zz" or "7z"), or "" when neither is installed.
std::string seven_zip_program();

// True when Info-ZIP's "zip" is installed.
bool have_zip_program();

// Runs command in the folder dir with the shell; true when it exits 0.
// Its output is dropped.
bool run_in_folder(const std::string& dir, const std::string& command);

// The first volume of a multi-volume RAR (version 4 or 5) with one stored
// entry name that holds data, of which only the first part bytes are in
// this volume: the main header marks a volume, the file header says the
// data goes on in the next one. With part equal to data.size() and
// volume false it is a whole single archive.
std::vector<uint8_t> rar_first_volume(int version, const std::string& name,
                                      const std::vector<uint8_t>& data, size_t part,
                                      bool volume = true);
