// Whole-file replacement that a crash cannot tear: the settings file and the receiver-list
// file are both written through it.
#pragma once

#include <cstddef>

// Writes `len` bytes to a new file beside `path` (created exclusively, never through a link),
// flushes it, renames it over `path` and flushes the folder entry, so that a crash at any
// moment leaves either the old or the new file. The new file keeps the permission bits of the
// regular file it replaces; where there was none it gets 0666 less the umask.
// 0; -1 when the new file cannot be made; -2 when it cannot be written or put in place (it
// is removed again, the old file stays as it was).
int AtomicFileWrite(const char* path, const void* data, size_t len);
