// Random bytes from the operating system.
#pragma once
#include <cstddef>

// Fills out with n random bytes from the system's source (getentropy, else
// /dev/urandom). Returns 0, or -1 when neither gives them (out then holds
// nothing to use). Thread-safe.
int os_random_fill(void* out, size_t n);
