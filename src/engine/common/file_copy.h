// Copying every byte from one open file to another.
#pragma once

// Reads in from its offset to its end and writes every byte to out at its
// offset, retrying interrupted and short writes. Returns 0, or -1 with
// errno; *read_failed (when not null) tells whether reading in failed
// rather than writing out. Thread-safe.
int file_copy_fd(int in, int out, bool* read_failed);
