// The settings file: key=value lines, read one key at a time and rewritten whole on a change.
#pragma once

// Reads the value of the first line whose key equals `key` into `value` (64 bytes, zero-filled
// by the caller; at most 63 characters are copied). 1 found, 0 not found, -1 file not opened
// (also when it is another user's, not a regular file, or over 64 KiB).
int ReadConfig(const char* path, const char* key, char* value);

// Replaces every line of `key` by key=value, or appends it when none exists; the file must
// exist and be readable as for ReadConfig. The new text replaces the old one atomically.
// 1 written, -1 not written.
int AddOrAltConfig(const char* path, const char* key, const char* value);

// Whether the settings step of start-up may use the existing file at `path`: 0 (with one trace
// line) when it is another user's, not a regular file, or over the reader's cap; such a file
// is as good as missing and left alone. 1 otherwise (a read error is the reader's to report).
int ConfigFileUsable(const char* path);
