// The one folder that holds every file the program writes: "/opt/plorimax/bin", or the
// folder named by PLORIMAX_BIN_DIR (tests point it at a temporary folder).
#pragma once

#include <string>

// The base folder, without a trailing slash.
std::string PlorimaxBinDir();

// The full path of a file in the base folder.
std::string PlorimaxBinPath(const char* fileName);
