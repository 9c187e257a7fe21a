// Copying the result file to the place chosen in the save dialog, so that
// the destination holds either its old file or the whole copy. No toolkit
// here, so that it tests alone.
#pragma once

#include <string>

// Copies the file at source to destination through a temp file beside
// destination, created exclusively, which is renamed over destination only
// once every byte is written; on failure the temp file is removed and
// destination is left as it was. The copy gets the permissions of any new
// file of the user's (0666 less the umask), not the result file's private
// ones.
// Nothing is done when both paths name one file. Returns 0, or -1 with a
// description in *error. Thread-safe.
int desk_copy_file(const std::string& source, const std::string& destination, std::string* error);

// True when destination, its links resolved, is the very path of source:
// saving there keeps nothing, because the service removes its result file
// at the next job and when the program ends. A hard link, a second name of
// the file, is not that path.
bool desk_is_source_path(const std::string& source, const std::string& destination);
