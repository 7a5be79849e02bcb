// Files of the shared folder: the one reader, the one whole-file writer (a crash cannot tear
// a file), the creation of an empty file, and the removal of temporary files that a killed run
// left. The folder may be writable by every user (mode 1777): only regular files of the
// effective user (and, for the files root installs there, of root) are read, nothing is
// followed through a link or waited on (a FIFO), and a file of another user is never replaced
// where the folder protects it.
#pragma once

#include <cstddef>
#include <string>

// What ReadOwnFile found at a path.
enum class OwnFile {
    Read,        // the whole text is in *text
    Missing,     // nothing at the path
    NotRegular,  // a link, folder, FIFO, socket...: not read
    Foreign,     // a file of an owner the reader does not take: not read
    TooLarge,    // over the reader's cap: not read
    Error,       // not opened or not read whole; errno says why
};

// Whose files ReadOwnFile takes.
enum class FileOwners {
    User,        // the effective user's only (what the user's own runs wrote)
    UserOrRoot,  // the effective user's or root's (what root installed beside them)
};

// Reads the file at `path` whole when it is a regular file of an owner `owners` takes, of at
// most `maxBytes` bytes; never through a link, never blocking.
OwnFile ReadOwnFile(const char* path, size_t maxBytes, std::string* text,
                    FileOwners owners = FileOwners::User);

// Creates an empty file of mode 0644 whatever the umask, never through a link. 0, or -1 with
// errno (EEXIST when something is there already).
int CreateOwnFile(const char* path);

// Writes `len` bytes to a new file "<path>.tmp.<16 random hex digits>" (created exclusively,
// never through a link), flushes it, renames it over `path` and flushes the folder entry, so
// that a crash at any moment leaves either the old or the new file.
// Mode: that of the old file masked to 0644 when it is a regular file of the effective user
// (no other user may write it, whatever an earlier version or umask left); otherwise 0644,
// whatever the umask (a planted file lends its mode to no one).
// Another user's entry at `path` is left alone when the folder has the sticky bit (as the
// shared folder has; also for root), and the write fails with EPERM. In a folder without it,
// where anyone may replace anything, it is replaced by the user's own file.
// 0; -1 when the new file cannot be made; -2 when it cannot be written or put in place, or the
// old entry is not to be replaced (the new file is removed again, the old one stays).
int AtomicFileWrite(const char* path, const void* data, size_t len);

// True when `name` is a temporary name of the writer for the file `file`.
bool IsTempNameOf(const char* name, const char* file);

// Removes, in the folder `dir`, the regular files of the effective user whose names are
// temporary names of the writer for one of `files` (a null-ended list): what a run killed in
// the middle of a save left. The number removed.
int RemoveOwnTempFiles(const char* dir, const char* const* files);
