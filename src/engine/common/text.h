// Bounded message text for the engine's caller-supplied buffers.
#pragma once
#include <cstddef>

// Formats into buf (cap bytes, terminator included), cutting the text to
// fit. Does nothing when buf is null or cap is 0.
void set_message(char* buf, size_t cap, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Base name of an archive path: the text after the last '/' or '\\',
// or the whole path when it holds neither. Points into path.
const char* base_name(const char* path);
