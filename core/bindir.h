// The one folder that holds every file the program writes: "/opt/plorimax/bin", or the
// folder named by PLORIMAX_BIN_DIR (tests point it at a temporary folder).
#pragma once

#include <string>

// The base folder, without a trailing slash.
std::string PlorimaxBinDir();

// The full path of a file in the base folder.
std::string PlorimaxBinPath(const char* fileName);

// Reads a file that root installs in the base folder (the icon, the catalogues) whole, as the
// program's own files are read: only a regular file of root's or the user's, at most 1 MiB,
// never through a link, never waiting. False (and *bytes empty) for anything else.
bool ReadInstalledFile(const char* fileName, std::string* bytes);
