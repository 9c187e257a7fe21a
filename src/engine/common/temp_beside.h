// A new private-named file beside a target path, for writing a file whole
// and renaming it over the target only once it is complete.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Creates the empty file "<target>.XXXXXX.part" (six letters or digits
// from the system's random source, so that no other user can foresee the
// name; a name too long for that is cut first) in target's own folder:
// exclusively (O_EXCL) and never through a link (O_NOFOLLOW), with mode
// before the umask. Its path goes into temp (temp_size bytes,
// NUL-terminated). Returns the descriptor, open for writing and closed on
// exec, or -1 with errno (ENAMETOOLONG when the path does not fit temp,
// EAGAIN when no random bytes can be had). Thread-safe.
int temp_beside_create(const char* target, mode_t mode, char* temp, size_t temp_size);
