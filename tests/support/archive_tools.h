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

// Makes "pkg.zip" and its earlier volumes "pkg.z01"... in dir with
// Info-ZIP's "zip -q -0 -X -s 64k" from the files named (in dir), in order.
// Where begins_volume[i] is true (index files.size() stands for the central
// directory), a noise file "padN" is put before it that fills its volume,
// so that file's local header (or the directory) begins the next volume:
// Info-ZIP never splits a header. Returns the number of volumes, or 0 when
// zip is missing or fails.
int write_split_zip(const std::string& dir, const std::vector<std::string>& files,
                    const std::vector<bool>& begins_volume);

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
